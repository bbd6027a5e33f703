// fault-soak: the guest's side of bench/soak.sh, run inside the guest namespace against an echo
// stream peer:
//   fault-soak SECONDS CONNS SEED
// For SECONDS it keeps CONNS echo connections going, each replaced by a new one when it ends,
// and sends a DNS query to the gateway every 50 ms. Each connection draws, from the seeded
// generator, its size (0 to 8 MiB, most of them small) and when the guest half-closes: right
// after its last byte is out, while the echo still comes back ("early"), or only once every
// byte has come back ("late"). Every byte that comes back is checked against what was sent, the
// connection must end with the peer's FIN after exactly its own bytes, and every DNS query must
// get an answer with an address of the fake pool (three tries, for the lossy link).
// At the end: "soak connections=N bytes=B dns=Q dns_lost=L failures=F seconds=S", then up to
// ten failures, one a line; status 0 when nothing failed.
//
// How it works: one poll loop over the connections and the DNS socket, all non-blocking, bounded
// by SECONDS plus a drain of at most 60 s for the connections still open at the end.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "guest/pattern.hpp"
#include "netstack/rng.hpp"

namespace {

using tarnel::guest::fill_pattern;
using tarnel::guest::pattern_byte;
using tarnel::netstack::Rng;
using Clock = std::chrono::steady_clock;

constexpr std::size_t chunk_size = 65536;
constexpr std::uint64_t max_size = 8 << 20;
constexpr auto dns_interval = std::chrono::milliseconds(50);
constexpr auto dns_retry = std::chrono::milliseconds(1000);
constexpr int dns_tries = 3;
constexpr auto drain_time = std::chrono::seconds(60);

// A draw below `n` (0 for n = 0); the modulo's slight bias does not matter here.
std::uint64_t below(Rng& rng, std::uint64_t n) { return n == 0 ? 0 : rng.next_u64() % n; }

struct Conn {
  int fd = -1;
  bool connected = false;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  bool late_close = false;
  std::uint64_t sent = 0;
  bool shut = false;
  std::uint64_t received = 0;
};

struct Query {
  std::uint16_t id = 0;
  std::string name;
  int tries = 0;
  Clock::time_point sent_at;
};

struct Totals {
  std::uint64_t connections = 0, bytes = 0, dns = 0, dns_lost = 0;
  std::vector<std::string> failures;
};

void fail(Totals& totals, std::string what) { totals.failures.push_back(std::move(what)); }

// Sizes spread over every scale: 0 bytes, a few bytes, a segment, a window, megabytes.
std::uint64_t draw_size(Rng& rng) {
  int scale = static_cast<int>(below(rng, 24));
  if (scale == 0) return 0;
  std::uint64_t top = std::min<std::uint64_t>(max_size, std::uint64_t{1} << scale);
  return 1 + below(rng, top);
}

bool open_conn(Conn& conn, Rng& rng, std::uint64_t serial) {
  conn = Conn{};
  conn.base = serial * 7919 * 1024;
  conn.size = draw_size(rng);
  conn.late_close = below(rng, 2) == 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(1 + below(rng, 65535)));
  to.sin_addr.s_addr = htonl(0xc6336400u + 1 + static_cast<std::uint32_t>(below(rng, 250)));
  conn.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (conn.fd < 0) return false;
  int rc = ::connect(conn.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return rc == 0 || errno == EINPROGRESS;
}

std::string describe(const Conn& conn, const std::string& what) {
  return what + " (size " + std::to_string(conn.size) + ", sent " + std::to_string(conn.sent) +
         ", received " + std::to_string(conn.received) + (conn.late_close ? ", late" : ", early") +
         " half-close)";
}

void maybe_shut(Conn& conn) {
  if (conn.shut || conn.sent < conn.size) return;
  if (conn.late_close && conn.received < conn.size) return;
  ::shutdown(conn.fd, SHUT_WR);
  conn.shut = true;
}

// Returns false once the connection has ended, well or not.
bool conn_send(Conn& conn, Totals& totals) {
  static std::uint8_t chunk[chunk_size];
  auto len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, conn.size - conn.sent));
  fill_pattern(conn.base + conn.sent, {chunk, len});
  ssize_t n = ::send(conn.fd, chunk, len, MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN)
    return fail(totals, describe(conn, std::string("send: ") + std::strerror(errno))), false;
  if (n > 0) conn.sent += static_cast<std::uint64_t>(n);
  maybe_shut(conn);
  return true;
}

bool conn_receive(Conn& conn, Totals& totals) {
  std::uint8_t buffer[chunk_size];
  ssize_t n = ::recv(conn.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && errno == EAGAIN) return true;
  if (n < 0)
    return fail(totals, describe(conn, std::string("recv: ") + std::strerror(errno))), false;
  if (n == 0) {
    if (conn.received != conn.size)
      fail(totals, describe(conn, "early FIN"));
    else
      ++totals.connections, totals.bytes += 2 * conn.size;
    return false;
  }
  for (ssize_t k = 0; k < n; ++k, ++conn.received) {
    if (conn.received >= conn.sent || buffer[k] != pattern_byte(conn.base + conn.received))
      return fail(totals, describe(conn, "wrong byte at " + std::to_string(conn.received))), false;
  }
  maybe_shut(conn);
  return true;
}

bool conn_event(Conn& conn, short got, Totals& totals) {
  if (!conn.connected && (got & (POLLOUT | POLLERR | POLLHUP))) {
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(conn.fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0)
      return fail(totals, describe(conn, std::string("connect: ") + std::strerror(error))), false;
    conn.connected = true;
    maybe_shut(conn);
  }
  if (got & (POLLIN | POLLERR | POLLHUP))
    if (!conn_receive(conn, totals)) return false;
  if (conn.connected && conn.sent < conn.size && (got & POLLOUT)) return conn_send(conn, totals);
  return true;
}

// ---- DNS ----

std::vector<std::uint8_t> dns_query(const Query& query) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(query.id >> 8),
                                   static_cast<std::uint8_t>(query.id),
                                   1,
                                   0,
                                   0,
                                   1,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0,
                                   0};
  std::size_t start = 0;
  for (std::size_t dot = 0; dot <= query.name.size(); ++dot) {
    if (dot < query.name.size() && query.name[dot] != '.') continue;
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), query.name.begin() + static_cast<long>(start),
               query.name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  static constexpr std::uint8_t type_a_class_in[] = {0, 0, 1, 0, 1};  // root, A, IN
  out.insert(out.end(), std::begin(type_a_class_in), std::end(type_a_class_in));
  return out;
}

void send_query(int fd, Query& query) {
  static const sockaddr_in gateway = [] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(0x0ad30001u);
    return a;
  }();
  auto bytes = dns_query(query);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&gateway),
           sizeof gateway);
  ++query.tries;
  query.sent_at = Clock::now();
}

// The answer's last four bytes are the A record's address (one question, one answer, no
// compression beyond what the daemon writes): it must lie in the fake pool 10.212.0.0/16.
void take_answers(int fd, std::vector<Query>& waiting, Totals& totals) {
  std::uint8_t buffer[1500];
  for (int k = 0; k < 64; ++k) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 16) return;
    std::uint16_t id = static_cast<std::uint16_t>(buffer[0] << 8 | buffer[1]);
    auto it =
        std::find_if(waiting.begin(), waiting.end(), [&](const Query& q) { return q.id == id; });
    if (it == waiting.end()) continue;  // a second answer to a retried query
    const std::uint8_t* addr = buffer + n - 4;
    bool answered = (buffer[7] | buffer[6] << 8) >= 1 && addr[0] == 10 && addr[1] == 212;
    if (!answered) fail(totals, "DNS answer for " + it->name + " holds no fake address");
    ++totals.dns;
    waiting.erase(it);
  }
}

void retry_queries(int fd, std::vector<Query>& waiting, Totals& totals) {
  auto now = Clock::now();
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (now - it->sent_at < dns_retry) {
      ++it;
    } else if (it->tries < dns_tries) {
      send_query(fd, *it++);
    } else {
      ++totals.dns_lost;
      fail(totals, "no DNS answer for " + it->name + " in " + std::to_string(dns_tries) + " tries");
      it = waiting.erase(it);
    }
  }
}

int dns_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: fault-soak SECONDS CONNS SEED\n"), 2;
  auto run_for = std::chrono::seconds(std::atoi(argv[1]));
  auto n = static_cast<std::size_t>(std::atoi(argv[2]));
  Rng rng(std::strtoull(argv[3], nullptr, 10));
  auto start = Clock::now();
  auto stop_opening = start + run_for;
  auto deadline = stop_opening + drain_time;
  Totals totals;
  int udp = dns_socket();
  std::vector<Query> waiting;
  std::uint64_t serial = 0;
  std::uint16_t next_id = 1;
  auto next_dns = start;
  std::vector<Conn> conns(n);
  std::vector<bool> live(n, false);
  std::vector<pollfd> entries;
  for (long round = 0; round < 1000000000 && Clock::now() < deadline; ++round) {
    bool opening = Clock::now() < stop_opening;
    for (std::size_t i = 0; i < n; ++i)
      if (!live[i] && opening) live[i] = open_conn(conns[i], rng, serial++);
    if (opening && Clock::now() >= next_dns) {
      Query& q = waiting.emplace_back();
      q.id = next_id++;
      q.name = "soak-" + std::to_string(q.id % 5000) + ".example";
      send_query(udp, q);
      next_dns += dns_interval;
    }
    entries.assign(1, {udp, POLLIN, 0});
    for (std::size_t i = 0; i < n; ++i) {
      short events = POLLIN;
      if (!conns[i].connected || conns[i].sent < conns[i].size) events |= POLLOUT;
      entries.push_back({live[i] ? conns[i].fd : -1, events, 0});
    }
    if (!opening && waiting.empty() &&
        std::none_of(live.begin(), live.end(), [](bool b) { return b; }))
      break;
    ::poll(entries.data(), entries.size(), 20);
    if (entries[0].revents & POLLIN) take_answers(udp, waiting, totals);
    retry_queries(udp, waiting, totals);
    for (std::size_t i = 0; i < n; ++i) {
      if (!live[i] || entries[i + 1].revents == 0) continue;
      if (!conn_event(conns[i], entries[i + 1].revents, totals)) {
        ::close(conns[i].fd);
        live[i] = false;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (live[i]) fail(totals, describe(conns[i], "still open at the end")), ::close(conns[i].fd);
  std::chrono::duration<double> seconds = Clock::now() - start;
  std::printf(
      "soak connections=%llu bytes=%llu dns=%llu dns_lost=%llu failures=%zu seconds=%.1f\n",
      static_cast<unsigned long long>(totals.connections),
      static_cast<unsigned long long>(totals.bytes), static_cast<unsigned long long>(totals.dns),
      static_cast<unsigned long long>(totals.dns_lost), totals.failures.size(), seconds.count());
  for (std::size_t i = 0; i < totals.failures.size() && i < 10; ++i)
    std::printf("failure: %s\n", totals.failures[i].c_str());
  return totals.failures.empty() ? 0 : 1;
}
