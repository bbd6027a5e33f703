// dns-probe: sends DNS datagrams that no resolver would send, from inside the guest, and prints
// the replies byte for byte, so a test can check what a resolver hides:
//
//   dns-probe ADDR PORT HEX...
//
// Every HEX datagram goes out back to back from one connected UDP socket, without waiting for
// replies in between, so the daemon may find several of them waiting at once. Then each reply
// is printed as "answer HEX" in the order it arrived, a port-unreachable error as "refused", and
// a last line "replies N". It stops when every datagram has had a reply, after a port-unreachable
// error, or once no reply has come for `quiet_ms`; it never waits longer than `overall_ms`.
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

namespace {

using Clock = std::chrono::steady_clock;
constexpr int quiet_ms = 1500;
constexpr int overall_ms = 8000;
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
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (::inet_pton(AF_INET, addr, &peer.sin_addr) != 1) usage("not an IPv4 address");
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) fail("connect");
  return fd;
}

// Prints replies until all `expected` have come, an error arrives, or the waits run out.
std::size_t collect_replies(int fd, std::size_t expected) {
  std::vector<std::uint8_t> buf(max_datagram);
  const auto deadline = Clock::now() + std::chrono::milliseconds(overall_ms);
  std::size_t replies = 0;
  for (std::size_t round = 0; replies < expected && round < expected + 64; ++round) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), quiet_ms))) <= 0) break;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == ECONNREFUSED) {
      std::printf("refused\n");
      break;
    }
    if (n < 0) fail("recv");
    std::printf("answer %s\n", to_hex(buf.data(), static_cast<std::size_t>(n)).c_str());
    ++replies;
  }
  return replies;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) usage("missing arguments");
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (int i = 3; i < argc; ++i) {
    auto bytes = parse_hex(argv[i]);
    if (!bytes) usage("a datagram is not an even number of hex digits");
    datagrams.push_back(std::move(*bytes));
  }
  const int fd = connect_udp(argv[1], argv[2]);
  for (const auto& datagram : datagrams) {
    if (::send(fd, datagram.data(), datagram.size(), 0) >= 0) continue;
    // An error for an earlier datagram is reported on the next send as well.
    if (errno != ECONNREFUSED) fail("send");
    std::printf("refused\nreplies 0\n");
    return 0;
  }
  const std::size_t replies = collect_replies(fd, datagrams.size());
  std::printf("replies %zu\n", replies);
  ::close(fd);
  return 0;
}
