// dns-probe: sends DNS datagrams that no resolver would send, or more queries than a resolver
// would send in a test's time, from inside the guest, and prints what came back:
//
//   dns-probe ADDR PORT HEX...
//     Every HEX datagram goes out back to back from one connected UDP socket, without waiting
//     for replies in between, so the daemon may find several of them waiting at once. Then each
//     reply is printed as "answer HEX" in the order it arrived, a port-unreachable error as
//     "refused", and a last line "replies N".
//   dns-probe ADDR PORT --names PREFIX COUNT
//     Asks for the A record of PREFIX1.example, PREFIX2.example, ... up to COUNT, in order, with
//     at most `window` queries outstanding, and prints the address each name got, one line per
//     name in name order ("none" for a name without a readable answer).
//
// A wait for replies ends once every datagram has had one, after a port-unreachable error, or
// when no reply has come for `quiet_ms`; no run waits longer than `overall_ms` in all.
// The exit status is 0 whenever the datagrams could be sent, 2 on bad arguments or a socket error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int quiet_ms = 1500;
constexpr int overall_ms = 60000;
constexpr std::size_t window = 32;  // half the daemon's 64 waiting datagrams
constexpr std::size_t max_names = 200000;
constexpr std::size_t max_datagram = 65535;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dns-probe: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "dns-probe: %s\nusage: dns-probe ADDR PORT HEX...\n", why);
  std::exit(2);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> parse_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0xf];
  }
  return out;
}

int connect_udp(const char* addr, const char* port) {
  auto peer = tarnel::tools::ipv4_address(addr, static_cast<std::uint16_t>(std::atoi(port)));
  if (!peer) usage("not an IPv4 address");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*peer), sizeof *peer) != 0) fail("connect");
  return fd;
}

// Hands each reply to `take` until `expected` have come, an error arrives, or the waits run out
// (the quiet wait, or the run's deadline).
template <typename Take>
std::size_t collect_replies(int fd, std::size_t expected, Clock::time_point deadline, Take take) {
  std::vector<std::uint8_t> buf(max_datagram);
  std::size_t replies = 0;
  for (std::size_t round = 0; replies < expected && round < expected + 64; ++round) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), quiet_ms))) <= 0) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == ECONNREFUSED) {
      std::printf("refused\n");
      break;
    }
    if (n < 0) fail("recv");
    take(buf.data(), static_cast<std::size_t>(n));
    ++replies;
  }
  return replies;
}

std::vector<std::uint8_t> a_query(std::uint16_t id, const std::string& name) {
  std::vector<std::uint8_t> out = {
      std::uint8_t(id >> 8), std::uint8_t(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = std::min(name.find('.', start), name.size());
    out.push_back(static_cast<std::uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.insert(out.end(), {0, 0, 1, 0, 1});
  return out;
}

// The address in a reply to one of a_query's queries: its one answer record comes last.
std::string answered_address(const std::uint8_t* reply, std::size_t len) {
  if (len < 16 || reply[6] != 0 || reply[7] != 1) return "none";
  const std::uint8_t* addr = reply + len - 4;
  return std::to_string(addr[0]) + "." + std::to_string(addr[1]) + "." + std::to_string(addr[2]) +
         "." + std::to_string(addr[3]);
}

int send_datagrams(int fd, const std::vector<std::string>& hex) {
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (const auto& text : hex) {
    auto bytes = parse_hex(text);
    if (!bytes) usage("a datagram is not an even number of hex digits");
    datagrams.push_back(std::move(*bytes));
  }
  for (const auto& datagram : datagrams) {
    if (::send(fd, datagram.data(), datagram.size(), 0) >= 0) continue;
    // An error for an earlier datagram is reported on the next send as well.
    if (errno != ECONNREFUSED) fail("send");
    std::printf("refused\nreplies 0\n");
    return 0;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(overall_ms);
  const std::size_t replies =
      collect_replies(fd, datagrams.size(), deadline, [](const std::uint8_t* data, std::size_t n) {
        std::printf("answer %s\n", to_hex(data, n).c_str());
      });
  std::printf("replies %zu\n", replies);
  return 0;
}

int ask_names(int fd, const std::string& prefix, std::size_t count) {
  if (count == 0 || count > max_names) usage("COUNT out of range");
  std::vector<std::string> addresses(count, "none");
  const auto deadline = Clock::now() + std::chrono::milliseconds(overall_ms);
  for (std::size_t first = 0; first < count && Clock::now() < deadline; first += window) {
    const std::size_t end = std::min(count, first + window);
    for (std::size_t i = first; i < end; ++i) {
      // The id is the name's number (modulo 2^16), so a late reply to an earlier window is
      // told apart from this window's and not taken for another name's.
      auto query =
          a_query(static_cast<std::uint16_t>(i), prefix + std::to_string(i + 1) + ".example");
      if (::send(fd, query.data(), query.size(), 0) < 0) fail("send");
    }
    collect_replies(fd, end - first, deadline, [&](const std::uint8_t* data, std::size_t n) {
      if (n < 2) return;
      const auto id = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
      const std::size_t slot =
          first + static_cast<std::uint16_t>(id - static_cast<std::uint16_t>(first));
      if (slot < end) addresses[slot] = answered_address(data, n);
    });
  }
  for (const auto& address : addresses) std::printf("%s\n", address.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) usage("missing arguments");
  const int fd = connect_udp(argv[1], argv[2]);
  int status = 0;
  if (std::string(argv[3]) == "--names") {
    if (argc != 6) usage("--names takes PREFIX COUNT");
    status = ask_names(fd, argv[4], static_cast<std::size_t>(std::strtoul(argv[5], nullptr, 10)));
  } else {
    status = send_datagrams(fd, std::vector<std::string>(argv + 3, argv + argc));
  }
  ::close(fd);
  return status;
}
