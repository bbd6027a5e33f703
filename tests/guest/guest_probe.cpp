// guest-probe: one small network probe, run inside the guest namespace, that prints what came
// back as one word (and a time) so a test can compare it:
//   guest-probe udp ADDR PORT     connected UDP datagram: "refused", "answer" or "silent"
//   guest-probe ping ADDR         ICMP echo request: "reply" or "silent"
//   guest-probe tcp ADDR PORT     TCP connect, then a read: "refused", "reset", "eof", "data",
//                                 "open" (nothing within the wait) or "timeout" (no handshake)
// Every wait is bounded; the exit status is 0 whenever the probe could be made.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int answer_wait_ms = 2000;
constexpr int ping_wait_ms = 1000;
constexpr int connect_wait_ms = 5000;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "guest-probe: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

sockaddr_in parse_address(const char* addr, const char* port) {
  auto out = tarnel::tools::ipv4_address(addr, static_cast<std::uint16_t>(std::atoi(port)));
  if (!out) {
    std::fprintf(stderr, "guest-probe: bad address %s\n", addr);
    std::exit(2);
  }
  return *out;
}

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, timeout_ms) > 0;
}

int probe_udp(const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);  // probes may go to broadcasts
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) fail("connect");
  auto start = Clock::now();
  const char payload[] = "tarnel probe";
  if (::send(fd, payload, sizeof payload, 0) < 0) fail("send");
  char buffer[2048];
  const char* result = "silent";
  if (wait_for(fd, POLLIN, answer_wait_ms)) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    result = n >= 0 ? "answer" : errno == ECONNREFUSED ? "refused" : "error";
  }
  std::printf("%s %ldms\n", result, elapsed_ms(start));
  return 0;
}

std::uint16_t icmp_checksum(const std::uint8_t* bytes, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (std::uint32_t{bytes[i]} << 8) | bytes[i + 1];
  if (len % 2) sum += std::uint32_t{bytes[len - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

int probe_ping(const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) fail("raw socket");
  std::uint8_t request[16] = {8, 0, 0, 0, 0x74, 0x6e, 0, 1, 't', 'a', 'r', 'n', 'e', 'l', 0, 0};
  std::uint16_t sum = icmp_checksum(request, sizeof request);
  request[2] = static_cast<std::uint8_t>(sum >> 8);
  request[3] = static_cast<std::uint8_t>(sum);
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) <
      0)
    fail("sendto");
  auto start = Clock::now();
  const char* result = "silent";
  for (int reads = 0; reads < 64 && elapsed_ms(start) < ping_wait_ms; ++reads) {
    if (!wait_for(fd, POLLIN, static_cast<int>(ping_wait_ms - elapsed_ms(start)))) break;
    std::uint8_t packet[2048];
    ssize_t n = ::recv(fd, packet, sizeof packet, MSG_DONTWAIT);
    if (n < 20) continue;
    std::size_t header = std::size_t{packet[0] & 15u} * 4;
    if (static_cast<std::size_t>(n) < header + 8) continue;
    const std::uint8_t* icmp = packet + header;
    if (icmp[0] == 0 && icmp[4] == 0x74 && icmp[5] == 0x6e) {
      result = "reply";
      break;
    }
  }
  std::printf("%s %ldms\n", result, elapsed_ms(start));
  return 0;
}

const char* read_outcome(int fd) {
  if (!wait_for(fd, POLLIN, answer_wait_ms)) return "open";
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  if (n > 0) return "data";
  if (n == 0) return "eof";
  return errno == ECONNRESET ? "reset" : "error";
}

int probe_tcp(const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) fail("socket");
  auto start = Clock::now();
  const char* result = "timeout";
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc < 0 && errno != EINPROGRESS) fail("connect");
  if (rc == 0 || wait_for(fd, POLLOUT, connect_wait_ms)) {
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error == ECONNREFUSED)
      result = "refused";
    else if (error == ECONNRESET)
      result = "reset";
    else if (error != 0)
      result = "error";
    else
      result = read_outcome(fd);
  }
  std::printf("%s %ldms\n", result, elapsed_ms(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "udp" && argc == 4) return probe_udp(parse_address(argv[2], argv[3]));
  if (mode == "ping" && argc == 3) return probe_ping(parse_address(argv[2], "0"));
  if (mode == "tcp" && argc == 4) return probe_tcp(parse_address(argv[2], argv[3]));
  std::fprintf(stderr, "usage: guest-probe udp ADDR PORT | ping ADDR | tcp ADDR PORT\n");
  return 2;
}
