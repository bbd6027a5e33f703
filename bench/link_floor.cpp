// link-floor: what this machine's kernel allows the frames link and a short connection before
// any protocol work, measured with bare system calls between processes of its own.
//
//   hop     one byte bounced between two processes over a Unix stream socket pair: how long one
//           process takes to wake another (half a round trip), and the CPU each side spends per
//           round trip (one send that wakes the other side, one read that sleeps until woken).
//           A short connection through tap-bridge, the daemon and a forwarding stream peer
//           waits for some ten such wake-ups more than one between the guest and the server
//           directly.
//   upload  a writer process sends 1514-byte frames, each behind its 4-byte big-endian length,
//           16 to a send as tap-bridge does. The reader takes them as the daemon's link does:
//           one read for the length word and one for the frame, into an allocation of exactly
//           the frame's length; it writes each frame's 1,448 payload bytes on to a third process
//           in 64 KiB writes, and sends a 58-byte acknowledgement record back whenever the
//           socket has nothing more to read, and at least once every 64 KiB of payload. No TCP
//           at all: the daemon's upload rate can only be lower. Beside it, as a reference, the
//           same reader reading ahead in 64 KiB reads.
//
// Run by hand:  link-floor [FRAMES]   (default 3,000,000 frames; 200,000 round trips)
// Prints one line for each figure.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int frame_len = 1514;
constexpr int payload_offset = 66;  // Ethernet, IPv4 and TCP headers with the timestamp option
constexpr int payload_len = frame_len - payload_offset;
constexpr int frames_per_send = 16;
constexpr int ack_record_len = 4 + 54;
constexpr long frames_per_ack = 65'536 / payload_len + 1;
constexpr int socket_buffer = 262'144;
constexpr std::size_t chunk = 65'536;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "link-floor: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

std::array<int, 2> socket_pair() {
  std::array<int, 2> fds{};
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()) != 0) fail("socketpair");
  for (int fd : fds) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
  }
  return fds;
}

void wait_for(int fd, short events) {
  pollfd entry{fd, events, 0};
  poll(&entry, 1, -1);
}

// Writes all of [data, data + len), waiting whenever the socket is full.
bool send_all(int fd, const unsigned char* data, std::size_t len) {
  while (len > 0) {
    ssize_t sent = send(fd, data, len, MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) {
      wait_for(fd, POLLOUT);
      continue;
    }
    if (sent <= 0) return false;
    data += sent;
    len -= static_cast<std::size_t>(sent);
  }
  return true;
}

void hop(long round_trips) {
  auto fds = socket_pair();
  pid_t child = fork();
  if (child < 0) fail("fork");
  unsigned char byte = 0;
  if (child == 0) {
    close(fds[0]);
    for (long i = 0; i < round_trips; ++i) {
      if (recv(fds[1], &byte, 1, 0) != 1 || send(fds[1], &byte, 1, MSG_NOSIGNAL) != 1) _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  auto start = Clock::now();
  double cpu_start = cpu_seconds();
  for (long i = 0; i < round_trips; ++i) {
    if (send(fds[0], &byte, 1, MSG_NOSIGNAL) != 1 || recv(fds[0], &byte, 1, 0) != 1) fail("hop");
  }
  double round_trip = seconds_since(start) / static_cast<double>(round_trips) * 1e6;
  double cpu = (cpu_seconds() - cpu_start) / static_cast<double>(round_trips) * 1e6;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  std::printf(
      "hop: %.1f us to wake another process (round trip %.1f us), %.1f us CPU a side "
      "per round trip\n",
      round_trip / 2, round_trip, cpu);
}

// The writer: `frames` frames, 16 records to a send, then end of file; a thread of it reads
// whatever comes back.
[[noreturn]] void write_frames(int fd, long frames) {
  std::thread drain([fd] {
    std::vector<unsigned char> sink(chunk);
    while (recv(fd, sink.data(), sink.size(), 0) > 0) {
    }
  });
  constexpr int record_len = 4 + frame_len;
  std::vector<unsigned char> batch(static_cast<std::size_t>(frames_per_send) * record_len, 0x5a);
  std::uint32_t word = htonl(frame_len);
  for (int i = 0; i < frames_per_send; ++i) std::memcpy(&batch[i * record_len], &word, 4);
  for (long sent = 0; sent < frames; sent += frames_per_send) {
    if (!send_all(fd, batch.data(), batch.size())) break;
  }
  shutdown(fd, SHUT_WR);
  drain.join();
  _exit(0);
}

[[noreturn]] void discard(int fd) {
  std::vector<unsigned char> sink(chunk);
  while (recv(fd, sink.data(), sink.size(), 0) > 0) {
  }
  _exit(0);
}

// What the reader does with one frame, either way it was read: its payload goes on to the
// stream, and an acknowledgement goes back at the end of each pass (when the socket is empty)
// and at least once every 64 KiB of payload.
struct Forwarder {
  int link;
  int stream;
  std::vector<unsigned char> out = std::vector<unsigned char>(chunk);
  std::size_t out_len = 0;
  long frames = 0;
  long unacked = 0;

  void take(std::unique_ptr<unsigned char[]> frame) {
    if (out_len + payload_len > out.size()) {
      if (!send_all(stream, out.data(), out_len)) fail("stream write");
      out_len = 0;
    }
    std::memcpy(&out[out_len], frame.get() + payload_offset, payload_len);
    out_len += payload_len;
    ++frames;
    if (++unacked == frames_per_ack) acknowledge();
  }
  void acknowledge() {
    if (unacked == 0) return;
    std::array<unsigned char, ack_record_len> record{};
    std::uint32_t word = htonl(ack_record_len - 4);
    std::memcpy(record.data(), &word, 4);
    if (!send_all(link, record.data(), record.size())) fail("ack write");
    unacked = 0;
  }
};

std::unique_ptr<unsigned char[]> frame_copy(const unsigned char* data, std::size_t len) {
  auto frame = std::make_unique_for_overwrite<unsigned char[]>(len);
  std::memcpy(frame.get(), data, len);
  return frame;
}

// Reads exactly len bytes from a non-blocking socket, acknowledging before each wait.
bool read_exactly(int fd, unsigned char* data, std::size_t len, Forwarder& forward) {
  while (len > 0) {
    ssize_t got = recv(fd, data, len, 0);
    if (got < 0 && errno == EAGAIN) {
      forward.acknowledge();
      wait_for(fd, POLLIN);
      continue;
    }
    if (got <= 0) return false;
    data += got;
    len -= static_cast<std::size_t>(got);
  }
  return true;
}

// Two reads a record.
void read_exact(int fd, Forwarder& forward, long frames) {
  std::array<unsigned char, 4> word{};
  while (forward.frames < frames) {
    if (!read_exactly(fd, word.data(), word.size(), forward)) return;
    std::uint32_t len = 0;
    std::memcpy(&len, word.data(), 4);
    len = ntohl(len);
    auto frame = std::make_unique_for_overwrite<unsigned char[]>(len);
    if (!read_exactly(fd, frame.get(), len, forward)) return;
    forward.take(std::move(frame));
  }
}

// 64 KiB reads, every whole record in them taken out.
void read_ahead(int fd, Forwarder& forward, long frames) {
  std::vector<unsigned char> buffer(chunk);
  std::size_t have = 0;
  while (forward.frames < frames) {
    ssize_t got = recv(fd, &buffer[have], buffer.size() - have, 0);
    if (got < 0 && errno == EAGAIN) {
      forward.acknowledge();
      wait_for(fd, POLLIN);
      continue;
    }
    if (got <= 0) return;
    have += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (have - at >= 4) {
      std::uint32_t len = 0;
      std::memcpy(&len, &buffer[at], 4);
      len = ntohl(len);
      if (have - at < 4 + len) break;
      forward.take(frame_copy(&buffer[at + 4], len));
      at += 4 + len;
    }
    std::memmove(buffer.data(), &buffer[at], have - at);
    have -= at;
  }
}

struct Rate {
  double frames_per_second;
  double cpu_per_frame_us;
};

Rate upload(long frames, bool ahead) {
  auto link = socket_pair();
  auto stream = socket_pair();
  pid_t writer = fork();
  if (writer < 0) fail("fork");
  if (writer == 0) {
    close(link[0]);
    close(stream[0]);
    close(stream[1]);
    write_frames(link[1], frames);
  }
  pid_t sink = fork();
  if (sink < 0) fail("fork");
  if (sink == 0) {
    close(link[0]);
    close(link[1]);
    close(stream[0]);
    discard(stream[1]);
  }
  close(link[1]);
  close(stream[1]);
  fcntl(link[0], F_SETFL, O_NONBLOCK);
  Forwarder forward{link[0], stream[0]};
  auto start = Clock::now();
  double cpu_start = cpu_seconds();
  if (ahead) {
    read_ahead(link[0], forward, frames);
  } else {
    read_exact(link[0], forward, frames);
  }
  double elapsed = seconds_since(start);
  double cpu = cpu_seconds() - cpu_start;
  auto done = static_cast<double>(forward.frames);
  close(link[0]);
  close(stream[0]);
  waitpid(writer, nullptr, 0);
  waitpid(sink, nullptr, 0);
  if (forward.frames < frames) {
    std::fprintf(stderr, "link-floor: the reader stopped after %ld frames\n", forward.frames);
    std::exit(1);
  }
  return {done / elapsed, cpu / done * 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  long frames = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 3'000'000;
  if (frames <= 0) {
    std::fprintf(stderr, "usage: link-floor [FRAMES]\n");
    return 2;
  }
  hop(200'000);
  Rate exact = upload(frames, false);
  Rate ahead = upload(frames, true);
  for (auto [name, rate] :
       {std::pair{"two reads a frame", exact}, std::pair{"read-ahead", ahead}}) {
    std::printf("upload, %s: %.0f frames/s, %.1f MB/s of payload, %.2f us CPU per frame\n", name,
                rate.frames_per_second, rate.frames_per_second * payload_len / 1e6,
                rate.cpu_per_frame_us);
  }
  std::printf("upload, read-ahead / two reads a frame: x%.2f frames/s\n",
              ahead.frames_per_second / exact.frames_per_second);
  return 0;
}
