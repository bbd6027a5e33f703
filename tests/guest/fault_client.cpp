// fault-client: the guest's side of the fault and load tests, run inside the guest namespace.
// Unlike guest-tcp, which fails a run at the first wrong ending, it reports how every
// connection ended, so a test can judge endings that a fault makes acceptable:
//   fault-client echo ADDR PORT N BYTES
//       N connections each send BYTES of the pattern (each its own stretch of it), half-close
//       once sent, and check every byte that comes back; one line per connection:
//       "flow I sent=S received=R eof=F end=E" with E one of done (every byte back, then the FIN),
//       fin (a FIN after R correct bytes, fewer than sent), reset, corrupt@OFFSET, error:TEXT,
//       timeout; then "summary done=.. fin=.. reset=.. corrupt=.. error=.. timeout=..".
//   fault-client push ADDR PORT N BYTES
//       N connections each send up to BYTES and never read; prints "stalled sent=TOTAL
//       connected=C" once no connection has taken a byte for a whole second, then holds them.
//   fault-client flood PORT N FIRST LAST
//       N connections, opened as fast as the sockets take them, from the source addresses
//       10.211.0.FIRST to 10.211.0.LAST in turn to 198.51.100.1-250:PORT; waits until each is
//       connected or failed (or 10 s have passed), prints "opened" once every connect has
//       begun and then "flood opened=.. connected=..
//       failed=.. pending=.. seconds=..", then holds them.
//   fault-client connect ADDR PORT
//       one connection; prints "connected ms=T", "refused ms=T" (a reset answered the SYN) or
//       "fail ...".
// Options, before the mode:
//   --deadline S     the whole run's bound (default 100 s)
//   --ready MIN      echo: print "ready" once every connection has had MIN bytes back (or ended)
//   --hold FILE      push, flood: hold the connections until FILE exists (within the deadline),
//                    then reset them all (linger 0) so the daemon's side ends at once
//
// How it works: non-blocking sockets and one bounded poll loop per mode; the received bytes are
// checked where they arrive, so a byte at a wrong offset is named.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "guest/pattern.hpp"
#include "tools/support/sockets.hpp"

namespace {

using tarnel::guest::fill_pattern;
using tarnel::guest::pattern_byte;
using Clock = std::chrono::steady_clock;

constexpr std::size_t chunk_size = 65536;
constexpr int step_ms = 100;
constexpr std::uint64_t flow_spacing = 1000003;  // pattern offset between flows

struct Options {
  int deadline_s = 100;
  std::uint64_t ready_min = 0;
  std::string hold;
};

enum class End { Open, Done, Fin, Reset, Corrupt, Error, Timeout };

struct Flow {
  int fd = -1;
  bool connected = false;
  std::uint64_t base = 0;
  std::uint64_t send_total = 0;
  std::uint64_t sent = 0;
  bool shut = false;
  std::uint64_t received = 0;
  bool eof = false;
  End end = End::Open;
  std::string detail;
};

[[noreturn]] void fail_usage() {
  std::fprintf(
      stderr,
      "usage: fault-client [--deadline S] [--ready MIN] [--hold FILE]\n"
      "       echo|push ADDR PORT N BYTES | flood PORT N FIRST LAST | connect ADDR PORT\n");
  std::exit(2);
}

std::uint64_t number(const char* text) { return std::strtoull(text, nullptr, 10); }

sockaddr_in address(const std::string& addr, std::uint64_t port) {
  auto out = tarnel::tools::ipv4_address(addr.c_str(), static_cast<std::uint16_t>(port));
  if (!out) fail_usage();
  return *out;
}

// Enough descriptors for every connection of a flood.
void raise_fd_limit(std::size_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Root may raise the hard limit too.
  limit.rlim_max = std::max<rlim_t>(limit.rlim_max, wanted + 64);
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, wanted + 64);
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) return;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int open_socket(const sockaddr_in& to, const sockaddr_in* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (from != nullptr) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The outcome of a finished non-blocking connect: 0, or the socket's error.
int connect_result(int fd) {
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  return error;
}

void reset_close(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// ---- echo ----

void end_flow(Flow& flow, End end, std::string detail = {}) {
  if (flow.end != End::Open) return;
  flow.end = end;
  flow.detail = std::move(detail);
  ::close(flow.fd);
}

void end_with_errno(Flow& flow, const char* what, int error) {
  if (error == ECONNRESET || error == EPIPE) return end_flow(flow, End::Reset);
  end_flow(flow, End::Error, std::string(what) + ":" + std::strerror(error));
}

void echo_send(Flow& flow) {
  static std::uint8_t chunk[chunk_size];
  auto len =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, flow.send_total - flow.sent));
  fill_pattern(flow.base + flow.sent, {chunk, len});
  ssize_t n = ::send(flow.fd, chunk, len, MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN) return end_with_errno(flow, "send", errno);
  if (n > 0) flow.sent += static_cast<std::uint64_t>(n);
  if (flow.sent == flow.send_total && !flow.shut) {
    ::shutdown(flow.fd, SHUT_WR);
    flow.shut = true;
  }
}

void echo_receive(Flow& flow) {
  std::uint8_t buffer[chunk_size];
  ssize_t n = ::recv(flow.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && errno == EAGAIN) return;
  if (n < 0) return end_with_errno(flow, "recv", errno);
  if (n == 0) {
    flow.eof = true;
    if (flow.received == flow.send_total) return end_flow(flow, End::Done);
    // The peer's end came early; the connection may still take our bytes or reset.
    if (flow.sent == flow.send_total) return end_flow(flow, End::Fin);
    return;
  }
  for (ssize_t k = 0; k < n; ++k, ++flow.received) {
    if (flow.received >= flow.sent || buffer[k] != pattern_byte(flow.base + flow.received))
      return end_flow(flow, End::Corrupt, std::to_string(flow.received));
  }
}

void echo_event(Flow& flow, short got) {
  if (!flow.connected && (got & (POLLOUT | POLLERR | POLLHUP))) {
    int error = connect_result(flow.fd);
    if (error != 0) return end_with_errno(flow, "connect", error);
    flow.connected = true;
  }
  if (!flow.eof && (got & (POLLIN | POLLERR | POLLHUP))) echo_receive(flow);
  if (flow.end == End::Open && flow.connected && flow.sent < flow.send_total &&
      (got & (POLLOUT | POLLERR)))
    echo_send(flow);
  // A FIN before all our bytes came back, and nothing left to send: that is how it ended.
  if (flow.end == End::Open && flow.eof && flow.sent == flow.send_total) end_flow(flow, End::Fin);
}

bool all_ready(const std::vector<Flow>& flows, std::uint64_t min) {
  return std::all_of(flows.begin(), flows.end(),
                     [&](const Flow& f) { return f.end != End::Open || f.received >= min; });
}

void drive_echo(std::vector<Flow>& flows, const Options& options, Clock::time_point deadline) {
  bool ready_said = options.ready_min == 0;
  std::vector<pollfd> entries;
  std::vector<Flow*> owners;
  for (long round = 0; round < 100000000; ++round) {
    entries.clear();
    owners.clear();
    for (auto& flow : flows) {
      if (flow.end != End::Open) continue;
      short events = flow.eof ? 0 : POLLIN;
      if (!flow.connected || flow.sent < flow.send_total) events |= POLLOUT;
      entries.push_back({flow.fd, events, 0});
      owners.push_back(&flow);
    }
    if (!ready_said && all_ready(flows, options.ready_min)) {
      std::printf("ready\n");
      std::fflush(stdout);
      ready_said = true;
    }
    if (entries.empty() || ms_left(deadline) == 0) break;
    if (::poll(entries.data(), entries.size(), std::min(ms_left(deadline), step_ms)) < 0 &&
        errno != EINTR)
      break;
    for (std::size_t i = 0; i < entries.size(); ++i) echo_event(*owners[i], entries[i].revents);
  }
  for (auto& flow : flows) end_flow(flow, End::Timeout);
}

const char* end_name(End end) {
  switch (end) {
    case End::Open:
      return "open";
    case End::Done:
      return "done";
    case End::Fin:
      return "fin";
    case End::Reset:
      return "reset";
    case End::Corrupt:
      return "corrupt";
    case End::Error:
      return "error";
    case End::Timeout:
      return "timeout";
  }
  return "?";
}

int run_echo(const Options& options, const sockaddr_in& to, std::size_t n, std::uint64_t bytes) {
  auto deadline = Clock::now() + std::chrono::seconds(options.deadline_s);
  std::vector<Flow> flows(n);
  for (std::size_t i = 0; i < n; ++i) {
    flows[i].base = i * flow_spacing;
    flows[i].send_total = bytes;
    flows[i].fd = open_socket(to, nullptr);
    if (flows[i].fd < 0) return std::printf("fail socket: %s\n", std::strerror(errno)), 1;
  }
  drive_echo(flows, options, deadline);
  int counts[7] = {};
  for (std::size_t i = 0; i < n; ++i) {
    const Flow& f = flows[i];
    ++counts[static_cast<int>(f.end)];
    std::printf("flow %zu sent=%llu received=%llu eof=%d end=%s%s%s\n", i,
                static_cast<unsigned long long>(f.sent),
                static_cast<unsigned long long>(f.received), f.eof ? 1 : 0, end_name(f.end),
                f.detail.empty()        ? ""
                : f.end == End::Corrupt ? "@"
                                        : ":",
                f.detail.c_str());
  }
  std::printf("summary done=%d fin=%d reset=%d corrupt=%d error=%d timeout=%d\n", counts[1],
              counts[2], counts[3], counts[4], counts[5], counts[6]);
  return counts[4] + counts[5] + counts[6] == 0 ? 0 : 1;
}

// ---- push, flood: connections held open ----

void hold_then_reset(std::vector<int>& fds, const Options& options, Clock::time_point deadline) {
  std::fflush(stdout);
  for (long step = 0; step < 100000 && ms_left(deadline) > 0 && !file_exists(options.hold); ++step)
    ::poll(nullptr, 0, std::min(ms_left(deadline), step_ms));
  for (int fd : fds)
    if (fd >= 0) reset_close(fd);
  std::printf("released\n");
}

// Sends on every connection as long as any takes bytes; returns once none has for a second.
std::uint64_t push_until_stalled(std::vector<int>& fds, std::uint64_t bytes,
                                 Clock::time_point deadline, std::size_t& connected) {
  static const std::vector<std::uint8_t> chunk(chunk_size, 0x5a);
  std::vector<std::uint64_t> sent(fds.size(), 0);
  std::uint64_t total = 0;
  auto last_progress = Clock::now();
  for (long round = 0; round < 10000000 && ms_left(deadline) > 0; ++round) {
    bool moved = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || sent[i] >= bytes) continue;
      auto len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, bytes - sent[i]));
      ssize_t n = ::send(fds[i], chunk.data(), len, MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<std::uint64_t>(n), total += static_cast<std::uint64_t>(n);
      moved = moved || n > 0;
    }
    if (moved) last_progress = Clock::now();
    if (Clock::now() - last_progress >= std::chrono::seconds(1)) break;
    ::poll(nullptr, 0, 5);
  }
  connected = static_cast<std::size_t>(
      std::count_if(sent.begin(), sent.end(), [](std::uint64_t s) { return s > 0; }));
  return total;
}

int run_push(const Options& options, const sockaddr_in& to, std::size_t n, std::uint64_t bytes) {
  auto deadline = Clock::now() + std::chrono::seconds(options.deadline_s);
  std::vector<int> fds;
  for (std::size_t i = 0; i < n; ++i) fds.push_back(open_socket(to, nullptr));
  std::size_t connected = 0;
  std::uint64_t total = push_until_stalled(fds, bytes, deadline, connected);
  std::printf("stalled sent=%llu connected=%zu\n", static_cast<unsigned long long>(total),
              connected);
  hold_then_reset(fds, options, deadline);
  return 0;
}

struct FloodCount {
  std::size_t opened = 0, connected = 0, failed = 0, pending = 0;
};

// Waits until every socket of the flood is connected or has failed, or 10 s have passed.
FloodCount settle_flood(std::vector<int>& fds, Clock::time_point deadline) {
  FloodCount count;
  std::vector<char> state(fds.size(), 0);  // 0 pending, 1 connected, 2 failed
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (fds[i] < 0) state[i] = 2;
  auto settle_by = std::min(deadline, Clock::now() + std::chrono::seconds(10));
  std::vector<pollfd> entries;
  std::vector<std::size_t> index;
  for (long round = 0; round < 1000000 && ms_left(settle_by) > 0; ++round) {
    entries.clear();
    index.clear();
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (state[i] == 0) entries.push_back({fds[i], POLLOUT, 0}), index.push_back(i);
    if (entries.empty()) break;
    ::poll(entries.data(), entries.size(), std::min(ms_left(settle_by), step_ms));
    for (std::size_t k = 0; k < entries.size(); ++k)
      if (entries[k].revents != 0) state[index[k]] = connect_result(fds[index[k]]) == 0 ? 1 : 2;
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    count.opened += fds[i] >= 0;
    count.connected += state[i] == 1;
    count.failed += state[i] == 2;
    count.pending += state[i] == 0;
  }
  return count;
}

int run_flood(const Options& options, std::uint64_t port, std::size_t n, unsigned first,
              unsigned last) {
  auto deadline = Clock::now() + std::chrono::seconds(options.deadline_s);
  raise_fd_limit(n);
  auto start = Clock::now();
  std::vector<int> fds;
  std::string first_error;
  fds.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    sockaddr_in from = address("10.211.0." + std::to_string(first + i % (last - first + 1)), 0);
    sockaddr_in to = address("198.51.100." + std::to_string(1 + (i / 7) % 250), port);
    fds.push_back(open_socket(to, &from));
    if (fds.back() < 0 && first_error.empty()) first_error = std::strerror(errno);
  }
  if (!first_error.empty()) std::printf("first open error: %s\n", first_error.c_str());
  std::printf("opened\n");
  std::fflush(stdout);
  FloodCount count = settle_flood(fds, deadline);
  std::chrono::duration<double> seconds = Clock::now() - start;
  std::printf("flood opened=%zu connected=%zu failed=%zu pending=%zu seconds=%.2f\n", count.opened,
              count.connected, count.failed, count.pending, seconds.count());
  hold_then_reset(fds, options, deadline);
  return 0;
}

int run_connect(const sockaddr_in& to) {
  auto start = Clock::now();
  int fd = open_socket(to, nullptr);
  if (fd < 0) return std::printf("fail socket: %s\n", std::strerror(errno)), 1;
  pollfd entry{fd, POLLOUT, 0};
  int ready = ::poll(&entry, 1, 20000);
  int error = ready == 1 ? connect_result(fd) : ETIMEDOUT;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  reset_close(fd);
  if (error == ECONNREFUSED || error == ECONNRESET)
    return std::printf("refused ms=%lld\n", static_cast<long long>(ms)), 0;
  if (error != 0) return std::printf("fail connect: %s\n", std::strerror(error)), 1;
  std::printf("connected ms=%lld\n", static_cast<long long>(ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int at = 1;
  for (; at + 1 < argc && std::string_view(argv[at]).rfind("--", 0) == 0; at += 2) {
    std::string_view name = argv[at];
    if (name == "--deadline")
      options.deadline_s = std::atoi(argv[at + 1]);
    else if (name == "--ready")
      options.ready_min = number(argv[at + 1]);
    else if (name == "--hold")
      options.hold = argv[at + 1];
    else
      fail_usage();
  }
  std::vector<std::string> args(argv + at, argv + argc);
  if (args.empty()) fail_usage();
  const std::string& mode = args[0];
  if ((mode == "echo" || mode == "push") && args.size() == 5) {
    sockaddr_in to = address(args[1], number(args[2].c_str()));
    auto n = static_cast<std::size_t>(number(args[3].c_str()));
    std::uint64_t bytes = number(args[4].c_str());
    return mode == "echo" ? run_echo(options, to, n, bytes) : run_push(options, to, n, bytes);
  }
  if (mode == "flood" && args.size() == 5) {
    auto first = static_cast<unsigned>(number(args[3].c_str()));
    auto last = static_cast<unsigned>(number(args[4].c_str()));
    if (first == 0 || last < first || last > 254) fail_usage();
    return run_flood(options, number(args[1].c_str()),
                     static_cast<std::size_t>(number(args[2].c_str())), first, last);
  }
  if (mode == "connect" && args.size() == 3)
    return run_connect(address(args[1], number(args[2].c_str())));
  fail_usage();
}
