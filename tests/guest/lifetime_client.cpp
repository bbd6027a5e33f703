// lifetime-client: the guest's side of the connection-lifetime tests, run inside the guest
// namespace. Each mode prints one line, "ok ..." or "end=..." (status 0), or "fail ..." (status 1):
//   lifetime-client scan reset|bad-checksum ADDR FIRST_PORT COUNT SRC_PORT
//       COUNT SYNs from a raw socket, from this guest's address and port SRC_PORT + i to
//       ADDR:FIRST_PORT + i, 1 ms apart. "reset": the SYN-ACK meets no socket here, so the
//       guest's kernel resets the handshake. "bad-checksum": a wrong TCP checksum, so the stack
//       drops the SYN. Prints "ok sent=N".
//   lifetime-client echo ADDR PORT SRC_PORT BYTES
//       one connection from SRC_PORT: sends BYTES of the pattern, half-closes, and expects them
//       back and then the FIN. Prints "ok echo ms=T".
//   lifetime-client wait ADDR PORT BYTES SECONDS open|fin
//       one connection: sends BYTES (at most 16 KiB), with "fin" in the same segment as its FIN,
//       then reads, counting, until the connection ends or SECONDS pass. Prints
//       "end=eof|reset|timeout|error:TEXT received=R ms=T", T counted from the send.
//   lifetime-client fill ADDR PORT
//       one connection: waits for the peer's FIN, then sends the pattern 16 KiB at a time, each
//       step acknowledged before the next, until the window the peer advertises is at least
//       64 KiB below its largest (the peer holds that much unread); then its FIN, in a window
//       with room for it. Prints "ok sent=N window=W largest=L" once the FIN is acknowledged.
//
// How it works: one socket per mode, non-blocking, every wait a bounded poll; the window and the
// bytes in flight come from TCP_INFO.

#include <arpa/inet.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "guest/pattern.hpp"
#include "tools/support/sockets.hpp"

namespace {

using tarnel::guest::fill_pattern;
using tarnel::guest::pattern_byte;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr std::size_t step_len = 16384;
constexpr std::uint32_t held_back = 65536;
constexpr std::uint64_t fill_limit = 64ull << 20;
constexpr int connect_ms = 10000;
constexpr std::uint8_t tcp_closed = 7;  // tcpi_state of a closed socket (TCP_CLOSE)

[[noreturn]] void fail_usage() {
  std::fprintf(stderr,
               "usage: lifetime-client scan reset|bad-checksum ADDR FIRST_PORT COUNT SRC_PORT |\n"
               "       echo ADDR PORT SRC_PORT BYTES | wait ADDR PORT BYTES SECONDS open|fin |\n"
               "       fill ADDR PORT\n");
  std::exit(2);
}

std::uint64_t number(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

sockaddr_in address(const std::string& addr, std::uint64_t port) {
  auto out = tarnel::tools::ipv4_address(addr.c_str(), static_cast<std::uint16_t>(port));
  if (!out) fail_usage();
  return *out;
}

int fail(const std::string& what) {
  std::printf("fail %s%s%s\n", what.c_str(), errno != 0 ? ": " : "",
              errno != 0 ? std::strerror(errno) : "");
  return 1;
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start).count();
}

int ms_left(Clock::time_point deadline) {
  return static_cast<int>(std::max<long long>(0, -ms_since(deadline)));
}

// Waits up to `ms` for `events` on `fd`; the events that came, or 0.
short wait_for(int fd, short events, int ms) {
  pollfd entry{fd, events, 0};
  return ::poll(&entry, 1, ms) == 1 ? entry.revents : 0;
}

// A connected non-blocking socket, from `src_port` when it is not 0; -1 after printing why not.
int connect_to(const sockaddr_in& to, std::uint16_t src_port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail("socket"), -1;
  if (src_port != 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(src_port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
      return fail("bind"), -1;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)
    return fail("connect"), -1;
  if (wait_for(fd, POLLOUT, connect_ms) == 0) return errno = 0, fail("connect: no answer"), -1;
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) return errno = error, fail("connect"), -1;
  return fd;
}

tcp_info info_of(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
  return info;
}

// ---- scan ----

std::uint16_t checksum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (bytes.size() % 2 != 0) sum += bytes.back() << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// A SYN with an MSS option; its checksum covers the IPv4 pseudo-header of `from` and `to`.
std::vector<std::uint8_t> syn_segment(const sockaddr_in& from, const sockaddr_in& to,
                                      std::uint32_t seq, bool bad_checksum) {
  std::vector<std::uint8_t> tcp(24, 0);
  std::memcpy(&tcp[0], &from.sin_port, 2);
  std::memcpy(&tcp[2], &to.sin_port, 2);
  for (int i = 0; i < 4; ++i) tcp[4 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
  tcp[12] = 6 << 4;  // data offset: 24 bytes
  tcp[13] = 0x02;    // SYN
  tcp[14] = 0xfa;    // window 64,240
  tcp[15] = 0xf0;
  const std::uint8_t mss[] = {2, 4, 0x05, 0xb4};  // 1460
  std::memcpy(&tcp[20], mss, sizeof mss);
  std::vector<std::uint8_t> pseudo(12);
  std::memcpy(&pseudo[0], &from.sin_addr, 4);
  std::memcpy(&pseudo[4], &to.sin_addr, 4);
  pseudo[9] = IPPROTO_TCP;
  pseudo[11] = static_cast<std::uint8_t>(tcp.size());
  pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
  std::uint16_t sum = checksum(pseudo);
  if (bad_checksum) sum = static_cast<std::uint16_t>(sum ^ 0x5a5a);
  tcp[16] = static_cast<std::uint8_t>(sum >> 8);
  tcp[17] = static_cast<std::uint8_t>(sum);
  return tcp;
}

int run_scan(bool bad_checksum, const std::string& addr, std::uint64_t first_port,
             std::uint64_t count, std::uint64_t src_port) {
  // The source address the kernel picks toward ADDR: that of a UDP socket connected there.
  sockaddr_in to = address(addr, first_port);
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  if (probe < 0 || ::connect(probe, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(probe, reinterpret_cast<sockaddr*>(&from), &from_len) != 0)
    return fail("source address");
  ::close(probe);
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
  if (raw < 0) return fail("raw socket");
  for (std::uint64_t i = 0; i < count; ++i) {
    to.sin_port = htons(static_cast<std::uint16_t>(first_port + i));
    from.sin_port = htons(static_cast<std::uint16_t>(src_port + i));
    auto segment =
        syn_segment(from, to, static_cast<std::uint32_t>(0x1000 + i * 7919), bad_checksum);
    if (::sendto(raw, segment.data(), segment.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) != static_cast<ssize_t>(segment.size()))
      return fail("sendto");
    std::this_thread::sleep_for(Millis{1});
  }
  std::printf("ok sent=%llu\n", static_cast<unsigned long long>(count));
  return 0;
}

// ---- echo ----

int run_echo(const sockaddr_in& to, std::uint16_t src_port, std::uint64_t bytes) {
  auto start = Clock::now();
  int fd = connect_to(to, src_port);
  if (fd < 0) return 1;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  std::vector<std::uint8_t> chunk(step_len);
  std::uint64_t sent = 0, received = 0;
  for (long round = 0; round < 1000000 && ms_left(deadline) > 0; ++round) {
    short got = wait_for(fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)),
                         std::min(ms_left(deadline), 100));
    if (got & POLLOUT) {
      auto len = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - sent));
      fill_pattern(sent, {chunk.data(), len});
      ssize_t n = ::send(fd, chunk.data(), len, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return fail("send");
      if (n > 0) sent += static_cast<std::uint64_t>(n);
      if (sent == bytes) ::shutdown(fd, SHUT_WR);
    }
    if ((got & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) return fail("recv after " + std::to_string(received) + " bytes");
    if (n == 0) {
      if (received != bytes) return errno = 0, fail("FIN after " + std::to_string(received));
      std::printf("ok echo ms=%lld\n", ms_since(start));
      return 0;
    }
    for (ssize_t k = 0; k < n; ++k, ++received)
      if (received >= sent || chunk[k] != pattern_byte(received))
        return errno = 0, fail("wrong byte at " + std::to_string(received));
  }
  return errno = 0, fail("deadline passed");
}

// ---- wait ----

int run_wait(const sockaddr_in& to, std::uint64_t bytes, int seconds, bool fin) {
  int fd = connect_to(to, 0);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> chunk(std::min<std::uint64_t>(bytes, step_len));
  fill_pattern(0, chunk);
  // Corked, the bytes wait in the socket until the shutdown, which sends them with the FIN.
  int cork = fin ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size()))
    return fail("send");
  if (fin) ::shutdown(fd, SHUT_WR);
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  std::uint64_t received = 0;
  std::string end = "timeout";
  for (long round = 0; round < 1000000 && ms_left(deadline) > 0; ++round) {
    if (wait_for(fd, POLLIN, std::min(ms_left(deadline), 100)) == 0) continue;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n > 0) {
      received += static_cast<std::uint64_t>(n);
      continue;
    }
    end = n == 0                ? "eof"
          : errno == ECONNRESET ? "reset"
                                : std::string("error:") + std::strerror(errno);
    break;
  }
  std::printf("end=%s received=%llu ms=%lld\n", end.c_str(),
              static_cast<unsigned long long>(received), ms_since(start));
  return 0;
}

// ---- fill ----

// Waits until every byte sent has been acknowledged; false after `ms`.
bool all_acknowledged(int fd, int ms) {
  auto deadline = Clock::now() + Millis{ms};
  for (int step = 0; step < ms + 1; ++step) {
    tcp_info info = info_of(fd);
    if (info.tcpi_unacked == 0 && info.tcpi_notsent_bytes == 0) return true;
    if (ms_left(deadline) == 0) break;
    std::this_thread::sleep_for(Millis{1});
  }
  return false;
}

int run_fill(const sockaddr_in& to) {
  int fd = connect_to(to, 0);
  if (fd < 0) return 1;
  std::vector<std::uint8_t> chunk(step_len);
  if ((wait_for(fd, POLLIN, connect_ms) & POLLIN) == 0 || ::recv(fd, chunk.data(), 1, 0) != 0)
    return errno = 0, fail("no FIN from the peer");
  std::uint64_t sent = 0;
  std::uint32_t largest = info_of(fd).tcpi_snd_wnd;
  std::uint32_t window = largest;
  while (window + held_back > largest) {
    if (sent >= fill_limit) return errno = 0, fail("the window never shrank");
    fill_pattern(sent, chunk);
    for (std::size_t at = 0; at < chunk.size();) {
      if (wait_for(fd, POLLOUT, 5000) == 0) return errno = 0, fail("send stalled");
      ssize_t n = ::send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return fail("send");
      if (n > 0) at += static_cast<std::size_t>(n);
    }
    sent += chunk.size();
    if (!all_acknowledged(fd, 5000)) return errno = 0, fail("bytes not acknowledged");
    window = info_of(fd).tcpi_snd_wnd;
    largest = std::max(largest, window);
  }
  ::shutdown(fd, SHUT_WR);
  for (int step = 0; step < 500 && info_of(fd).tcpi_state != tcp_closed; ++step)
    std::this_thread::sleep_for(Millis{10});
  if (info_of(fd).tcpi_state != tcp_closed) return errno = 0, fail("FIN not acknowledged");
  std::printf("ok sent=%llu window=%u largest=%u\n", static_cast<unsigned long long>(sent), window,
              largest);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) fail_usage();
  const std::string& mode = args[0];
  errno = 0;
  if (mode == "scan" && args.size() == 6 && (args[1] == "reset" || args[1] == "bad-checksum"))
    return run_scan(args[1] == "bad-checksum", args[2], number(args[3]), number(args[4]),
                    number(args[5]));
  if (mode == "echo" && args.size() == 5)
    return run_echo(address(args[1], number(args[2])), static_cast<std::uint16_t>(number(args[3])),
                    number(args[4]));
  if (mode == "wait" && args.size() == 6 && (args[5] == "open" || args[5] == "fin"))
    return run_wait(address(args[1], number(args[2])), number(args[3]),
                    static_cast<int>(number(args[4])), args[5] == "fin");
  if (mode == "fill" && args.size() == 3) return run_fill(address(args[1], number(args[2])));
  fail_usage();
}
