// tools-load: drives one namespace tool on its own, as the daemon would, and prints its rate.
//
//   tools-load streams PATH CONNS THREADS
//     plays the daemon against a stream peer in "forward PORT" mode listening at PATH: each
//     connection opens a stream, writes the header line, reads the ack, sends a 64-byte request,
//     half-closes and reads the 8-byte answer of a TCP server this program runs on 127.0.0.1 (its
//     port is printed first, "port N", before the load starts on a line read from stdin).
//     Prints "streams N in S s: R/s".
//   tools-load frames PATH FRAMES WINDOW
//     serves the frames socket at PATH to one tap-bridge whose TAP has 198.51.100.1 and a
//     permanent neighbour 198.51.100.2 at 02:00:00:00:00:02: sends ICMP echo requests from that
//     neighbour, at most WINDOW unanswered, and counts the replies that come back. Prints
//     "frames N in S s: R/s each way".
//   tools-load frames-out PATH FRAMES
//     the same set-up; a thread floods 198.51.100.2 with small UDP datagrams through the TAP
//     while the frames socket counts FRAMES records. Prints "frames-out N in S s: R/s".
//   tools-load frames-in PATH FRAMES
//     the same set-up; sends FRAMES frames of an EtherType the kernel drops at once, then one
//     echo request, and stops at its reply. Prints "frames-in N in S s: R/s".
//
// Both are bounded: at most 60 s, after which the count so far is printed and the status is 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tools/support/frame_record.hpp"
#include "tools/support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto time_limit = std::chrono::seconds(60);
constexpr std::size_t request_len = 64;
constexpr std::size_t answer_len = 8;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tools-load: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- streams ----

// The far server: reads the request, answers, and ends when the stream peer passes on the
// client's half-close, so that no side closes with unread bytes.
void serve_far(int listener, const std::atomic<bool>& stop) {
  while (!stop) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::uint8_t buf[request_len];
    if (tarnel::tools::recv_exact(fd, buf, sizeof buf)) {
      const std::uint8_t answer[answer_len] = {'a', 'n', 's', 'w', 'e', 'r', '!', '\n'};
      tarnel::tools::send_all(fd, answer, sizeof answer);
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
    }
    close(fd);
  }
}

bool one_stream(const std::string& path) {
  static const std::string header =
      "{\"dst\":\"198.51.100.9\",\"host\":null,\"port\":80,\"src\":\"10.211.0.2:40000\",\"v\":1}\n";
  const int fd = tarnel::tools::connect_unix(path);
  if (fd < 0) return false;
  std::uint8_t request[request_len] = {};
  std::uint8_t answer[answer_len + 1];
  std::uint8_t ack = 0;
  bool ok = tarnel::tools::send_all(fd, header.data(), header.size()) &&
            tarnel::tools::recv_exact(fd, &ack, 1) &&
            tarnel::tools::send_all(fd, request, sizeof request) && shutdown(fd, SHUT_WR) == 0 &&
            tarnel::tools::recv_exact(fd, answer, answer_len) && recv(fd, answer, 1, 0) == 0;
  close(fd);
  return ok;
}

int run_streams(const std::string& path, long conns, int threads) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = *tarnel::tools::ipv4_address("127.0.0.1", 0);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 4096) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    fail("listen");
  std::printf("port %u\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  char line[16];
  if (!std::fgets(line, sizeof line, stdin)) return 1;

  std::atomic<bool> stop{false};
  std::vector<std::thread> far;
  for (int i = 0; i < threads; ++i) far.emplace_back(serve_far, listener, std::cref(stop));
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < threads; ++i) {
    clients.emplace_back([&] {
      while (next++ < conns && Clock::now() - start < time_limit) {
        if (one_stream(path))
          ++done;
        else
          ++failed;
      }
    });
  }
  for (auto& t : clients) t.join();
  const double took = seconds_since(start);
  stop = true;
  shutdown(listener, SHUT_RDWR);
  for (auto& t : far) t.join();
  std::printf("streams %ld in %.2f s: %.0f/s (%ld failed)\n", done.load(), took,
              static_cast<double>(done) / took, failed.load());
  return done == conns ? 0 : 1;
}

// ---- frames ----

constexpr std::array<std::uint8_t, 6> far_mac{2, 0, 0, 0, 0, 2};

std::uint16_t checksum(const std::uint8_t* data, std::size_t len) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < len; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (len % 2) sum += data[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An echo request from 198.51.100.2 to 198.51.100.1, to the broadcast address since the TAP's
// own is not known here (the kernel takes a unicast IP packet in a broadcast frame).
std::vector<std::uint8_t> echo_request(std::uint16_t seq) {
  std::vector<std::uint8_t> f(14 + 20 + 8 + 32, 0);
  std::memset(f.data(), 0xff, 6);
  std::memcpy(f.data() + 6, far_mac.data(), 6);
  f[12] = 0x08;
  std::uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  ip[3] = 20 + 8 + 32;
  ip[8] = 64;
  ip[9] = 1;
  const std::uint8_t src[4] = {198, 51, 100, 2}, dst[4] = {198, 51, 100, 1};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  const std::uint16_t ip_sum = checksum(ip, 20);
  ip[10] = static_cast<std::uint8_t>(ip_sum >> 8);
  ip[11] = static_cast<std::uint8_t>(ip_sum);
  std::uint8_t* icmp = ip + 20;
  icmp[0] = 8;
  icmp[4] = 0x12;
  icmp[6] = static_cast<std::uint8_t>(seq >> 8);
  icmp[7] = static_cast<std::uint8_t>(seq);
  const std::uint16_t icmp_sum = checksum(icmp, 8 + 32);
  icmp[2] = static_cast<std::uint8_t>(icmp_sum >> 8);
  icmp[3] = static_cast<std::uint8_t>(icmp_sum);
  return f;
}

bool is_echo_reply(const std::uint8_t* f, std::size_t len) {
  return len >= 14 + 20 + 8 && f[12] == 0x08 && f[13] == 0 && f[14 + 9] == 1 &&
         f[14 + (f[14] & 0x0f) * 4] == 0;
}

// The frames socket of the one tap-bridge that comes within ten seconds.
int accept_bridge(const std::string& path) {
  const int listener = tarnel::tools::listen_unix(path, 1);
  if (listener < 0) fail("listen");
  pollfd ready{listener, POLLIN, 0};
  if (poll(&ready, 1, 10'000) != 1) fail("no tap-bridge came");
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail("accept");
  close(listener);
  return fd;
}

// Counts the records read from `fd` that `count(frame, len)` takes, until `enough()`, the end of
// the stream or a second without any.
template <typename Count, typename Enough>
void read_records(int fd, Count count, Enough enough) {
  std::vector<std::uint8_t> in(1 << 20);
  std::size_t have = 0;
  while (!enough()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return;
    const ssize_t n = recv(fd, in.data() + have, in.size() - have, 0);
    if (n <= 0) return;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (have - at >= 4) {
      const std::size_t len = tarnel::tools::record_len(in.data() + at);
      if (have - at < 4 + len) break;
      count(in.data() + at + 4, len);
      at += 4 + len;
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
  }
}

int run_frames_out(const std::string& path, long frames) {
  const int fd = accept_bridge(path);
  std::atomic<bool> stop{false};
  std::thread flood([&stop] {
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = *tarnel::tools::ipv4_address("198.51.100.2", 9);
    if (udp < 0 || connect(udp, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
      fail("udp");
    std::uint8_t payload[32] = {};
    std::array<iovec, 64> iov;
    std::array<mmsghdr, 64> msgs{};
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      iov[i] = {payload, sizeof payload};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const auto start = Clock::now();
    while (!stop && Clock::now() - start < time_limit) sendmmsg(udp, msgs.data(), msgs.size(), 0);
    close(udp);
  });
  long got = 0;
  Clock::time_point first{};
  read_records(
      fd,
      [&](const std::uint8_t*, std::size_t) {
        if (got++ == 0) first = Clock::now();
      },
      [&] { return got >= frames || (got > 0 && Clock::now() - first > time_limit); });
  const double took = seconds_since(first);
  stop = true;
  flood.join();
  std::printf("frames-out %ld in %.2f s: %.0f/s\n", got, took, static_cast<double>(got) / took);
  close(fd);
  return got >= frames ? 0 : 1;
}

int run_frames_in(const std::string& path, long frames) {
  const int fd = accept_bridge(path);
  std::vector<std::uint8_t> frame(60, 0);
  std::memset(frame.data(), 0xff, 6);
  std::memcpy(frame.data() + 6, far_mac.data(), 6);
  frame[12] = 0x88;  // an experimental EtherType: no protocol of the kernel takes it
  frame[13] = 0xb5;
  std::vector<std::uint8_t> chunk;
  for (int i = 0; i < 1024; ++i) tarnel::tools::append_record(chunk, frame);
  const auto start = Clock::now();
  for (long sent = 0; sent < frames; sent += 1024) {
    const std::size_t records = static_cast<std::size_t>(std::min<long>(1024, frames - sent));
    if (!tarnel::tools::send_all(fd, chunk.data(), records * (4 + frame.size()))) fail("send");
  }
  // The bridge writes frames in order, so the reply to this one means all came through.
  const auto last = tarnel::tools::frame_record(echo_request(0));
  if (!tarnel::tools::send_all(fd, last)) fail("send");
  bool answered = false;
  read_records(
      fd, [&](const std::uint8_t* f, std::size_t len) { answered |= is_echo_reply(f, len); },
      [&] { return answered; });
  const double took = seconds_since(start);
  std::printf("frames-in %ld in %.2f s: %.0f/s\n", answered ? frames : 0, took,
              static_cast<double>(frames) / took);
  close(fd);
  return answered ? 0 : 1;
}

int run_frames(const std::string& path, long frames, long window) {
  const int fd = accept_bridge(path);
  // Records of every request, sent in slices of the window.
  std::vector<std::uint8_t> out;
  std::vector<std::size_t> ends;
  for (long i = 0; i < frames; ++i) {
    tarnel::tools::append_record(out, echo_request(static_cast<std::uint16_t>(i)));
    ends.push_back(out.size());
  }
  std::vector<std::uint8_t> in(1 << 20);
  std::size_t have = 0;
  long sent = 0, replies = 0, lost = 0;
  std::size_t sent_bytes = 0;
  const auto start = Clock::now();
  // The kernel may lose a frame now and then (a full queue); after a quiet spell the window moves
  // on, counting the unanswered ones as lost.
  while (replies + lost < frames && Clock::now() - start < time_limit) {
    const long target = std::min(frames, replies + lost + window);
    if (sent < target) {
      const std::size_t until = ends[target - 1];
      const ssize_t n = send(fd, out.data() + sent_bytes, until - sent_bytes, MSG_DONTWAIT);
      if (n > 0) sent_bytes += static_cast<std::size_t>(n);
      while (sent < frames && ends[sent] <= sent_bytes) ++sent;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) == 0) {
      lost = sent - replies;
      continue;
    }
    const ssize_t n = recv(fd, in.data() + have, in.size() - have, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) continue;
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (have - at >= 4) {
      const std::size_t len = tarnel::tools::record_len(in.data() + at);
      if (have - at < 4 + len) break;
      if (is_echo_reply(in.data() + at + 4, len)) ++replies;
      at += 4 + len;
    }
    std::memmove(in.data(), in.data() + at, have - at);
    have -= at;
  }
  const double took = seconds_since(start);
  std::printf("frames %ld in %.2f s: %.0f/s each way (%ld lost)\n", replies, took,
              static_cast<double>(replies) / took, lost);
  close(fd);
  return replies + lost >= frames ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "streams")
    return run_streams(argv[2], std::atol(argv[3]), std::atoi(argv[4]));
  if (argc == 5 && std::string(argv[1]) == "frames")
    return run_frames(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  if (argc == 4 && std::string(argv[1]) == "frames-out")
    return run_frames_out(argv[2], std::atol(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "frames-in")
    return run_frames_in(argv[2], std::atol(argv[3]));
  std::fprintf(stderr,
               "usage: tools-load streams PATH CONNS THREADS | frames PATH FRAMES WINDOW |\n"
               "       tools-load frames-out PATH FRAMES | frames-in PATH FRAMES\n");
  return 2;
}
