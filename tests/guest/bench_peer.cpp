// bench-peer: the Linux kernel's side of the throughput benchmark's reference run, speaking what
// the stack server's benchmark services speak, so guest-tcp can measure both alike:
//   port 5001: read everything; at the peer's FIN send the 8-byte big-endian count and close
//   port 5002: read an 8-byte big-endian count N, send N zero bytes and close
// It serves each connection on a thread of its own and ends when its stdin reaches end of file.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tools/support/sockets.hpp"

namespace {

using tarnel::tools::send_all;

constexpr std::uint16_t discard_port = 5001;
constexpr std::uint16_t zeros_port = 5002;
constexpr std::size_t chunk_size = 65536;

int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0 ||
      ::listen(fd, 64) < 0) {
    std::perror("bench-peer: listen");
    std::exit(1);
  }
  return fd;
}

void serve_discard(int fd) {
  std::vector<std::uint8_t> buffer(chunk_size);
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    count += static_cast<std::uint64_t>(n);
  }
  std::uint8_t report[8];
  for (int i = 0; i < 8; ++i) report[i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
  send_all(fd, report, sizeof report);
  ::close(fd);
}

void serve_zeros(int fd) {
  std::uint8_t request[8];
  std::size_t have = 0;
  while (have < sizeof request) {
    ssize_t n = ::recv(fd, request + have, sizeof request - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return (void)::close(fd);
    have += static_cast<std::size_t>(n);
  }
  std::uint64_t left = 0;
  for (auto byte : request) left = (left << 8) | byte;
  std::vector<std::uint8_t> zeros(chunk_size);
  while (left > 0) {
    std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    if (!send_all(fd, zeros.data(), len)) break;
    left -= len;
  }
  ::close(fd);
}

}  // namespace

int main() {
  int discard = listen_on(discard_port);
  int zeros = listen_on(zeros_port);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    pollfd entries[3] = {{0, POLLIN, 0}, {discard, POLLIN, 0}, {zeros, POLLIN, 0}};
    if (::poll(entries, 3, -1) < 0 && errno != EINTR) return 1;
    if (entries[0].revents) {
      char byte;
      if (::read(0, &byte, 1) <= 0) return 0;
    }
    for (int i = 1; i < 3; ++i) {
      if (!entries[i].revents) continue;
      int fd = ::accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread(i == 1 ? serve_discard : serve_zeros, fd).detach();
    }
  }
}
