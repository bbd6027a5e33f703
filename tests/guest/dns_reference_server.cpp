// dns-reference-server: the reference beside the daemon in the DNS benchmark (bench/dns_qps.sh).
// A plain UDP socket in the Linux kernel, answering every A question the way the daemon does
// (the question copied, one record with TTL 60, no compression), but with one fixed address and
// no name table, so that dnsperf measures what the kernel's own UDP path and dnsperf itself can
// do on this machine.
//
//   dns-reference-server --listen ADDR PORT
//
// It prints "ready" once it listens and ends when its standard input reaches end of file.
// A datagram that is not a query with one plain question (labels, no compression) gets no reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tools/support/sockets.hpp"

namespace {

constexpr std::size_t max_datagram = 65535;
constexpr std::size_t header_len = 12;
constexpr std::array<std::uint8_t, 14> answer_tail = {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 212, 0, 1};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dns-reference-server: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int listen_udp(const char* addr, const char* port) {
  auto local = tarnel::tools::ipv4_address(addr, static_cast<std::uint16_t>(std::atoi(port)));
  if (!local) {
    std::fprintf(stderr, "dns-reference-server: not an IPv4 address: %s\n", addr);
    std::exit(2);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*local), sizeof *local) != 0) fail("bind");
  return fd;
}

// The length of the plain name at `pos`, its zero byte included, or nothing.
std::optional<std::size_t> name_len(const std::uint8_t* data, std::size_t len, std::size_t pos) {
  const std::size_t start = pos;
  for (int labels = 0; pos < len && labels < 128; ++labels) {
    const std::uint8_t label = data[pos];
    if (label == 0) return pos + 1 - start;
    if (label > 63) return std::nullopt;
    pos += 1 + label;
  }
  return std::nullopt;
}

// Writes the reply to `query` into `out`; returns its length, or 0 for no reply.
std::size_t make_reply(const std::uint8_t* query, std::size_t len, std::uint8_t* out) {
  if (len < header_len || query[4] != 0 || query[5] != 1) return 0;
  const auto name = name_len(query, len, header_len);
  if (!name || header_len + *name + 4 > len) return 0;
  const std::size_t question = *name + 4;
  const bool is_a = query[header_len + *name] == 0 && query[header_len + *name + 1] == 1;
  const std::uint8_t header[header_len] = {query[0], query[1], 0x81, 0x80, 0, 1,
                                           0,        is_a,     0,    0,    0, 0};
  std::size_t at = 0;
  std::memcpy(out + at, header, header_len);
  at += header_len;
  std::memcpy(out + at, query + header_len, question);
  at += question;
  if (!is_a) return at;
  std::memcpy(out + at, query + header_len, *name);
  at += *name;
  std::memcpy(out + at, answer_tail.data(), answer_tail.size());
  return at + answer_tail.size();
}

void serve(int fd) {
  static std::uint8_t query[max_datagram];
  static std::uint8_t reply[2 * max_datagram + 64];  // header, question, name again, record
  std::array<pollfd, 2> fds = {pollfd{fd, POLLIN, 0}, pollfd{STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) fail("poll");
    if (fds[1].revents != 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) return;
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n =
        ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 0) continue;
    const std::size_t reply_len = make_reply(query, static_cast<std::size_t>(n), reply);
    if (reply_len != 0)
      (void)::sendto(fd, reply, reply_len, 0, reinterpret_cast<const sockaddr*>(&peer), peer_len);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "--listen") {
    std::fprintf(stderr, "usage: dns-reference-server --listen ADDR PORT\n");
    return 2;
  }
  const int fd = listen_udp(argv[2], argv[3]);
  std::printf("ready\n");
  std::fflush(stdout);
  serve(fd);
  ::close(fd);
  return 0;
}
