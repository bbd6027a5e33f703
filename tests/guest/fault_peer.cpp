// fault-peer: stream peers that misbehave in the ways the load tests need, on a Unix socket path:
//   fault-peer --listen PATH backlog N
//       listens with a backlog of N and never accepts: the daemon's connects queue in the kernel
//       until the backlog is full, and no stream ever gets its ack byte
//   fault-peer --listen PATH stall BYTES
//       accepts every stream, reads its header line, answers the ack byte, writes up to BYTES
//       toward the guest as long as the stream takes them, and never reads again
//   fault-peer --listen PATH deaf BYTES
//       accepts every stream, reads its header line, shuts down its read side before answering
//       the ack byte (so every write of the daemon after the ack fails with EPIPE, while the
//       daemon's reads see no end), and never closes the stream; with BYTES > 0 it writes BYTES
//       toward the guest a second after the ack and then half-closes
//   fault-peer --listen PATH late-read FILE
//       accepts every stream, reads its header line, answers the ack byte and half-closes at
//       once; reads nothing until FILE exists, then reads every stream to its end and prints
//       "late-read bytes=N" for each
// It prints "listening" once the socket is at PATH (bound under a temporary name, then renamed),
// and for stall "streams=N written=W" every second that something changed. SIGTERM ends it.
//
// How it works: one thread and one bounded poll loop over the listener and every stream.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <utility>
#include <vector>

#include "tools/support/sockets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t chunk_size = 65536;
constexpr long max_rounds = 100000000;
constexpr auto max_run = std::chrono::hours(1);

struct Stream {
  int fd = -1;
  bool acked = false;
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  Clock::time_point acked_at{};
};

[[noreturn]] void fail_usage() {
  std::fprintf(stderr,
               "usage: fault-peer --listen PATH backlog N | stall BYTES | deaf BYTES | "
               "late-read FILE\n");
  std::exit(2);
}

int listen_at(const std::string& path, int backlog) {
  int fd = tarnel::tools::listen_unix(path, backlog, SOCK_NONBLOCK);
  if (fd < 0) return -1;
  std::printf("listening\n");
  std::fflush(stdout);
  return fd;
}

// Reads the header line one byte at a time, so no stream byte after it is taken; then the ack,
// after shutting down the side `shut_before_ack` names, if any.
bool read_header_and_ack(Stream& stream, int shut_before_ack = -1) {
  for (int k = 0; k < 65536; ++k) {
    char c = 0;
    ssize_t n = ::read(stream.fd, &c, 1);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    if (c == '\n') {
      if (shut_before_ack >= 0 && ::shutdown(stream.fd, shut_before_ack) != 0) return false;
      const char ack = 1;
      stream.acked = ::send(stream.fd, &ack, 1, MSG_NOSIGNAL) == 1;
      stream.acked_at = Clock::now();
      return stream.acked;
    }
  }
  return false;
}

void write_some(Stream& stream, std::uint64_t limit) {
  static const std::vector<char> chunk(chunk_size, 0x33);
  for (int k = 0; k < 16 && stream.written < limit; ++k) {
    auto len =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, limit - stream.written));
    ssize_t n = ::send(stream.fd, chunk.data(), len, MSG_NOSIGNAL);
    if (n <= 0) return;
    stream.written += static_cast<std::uint64_t>(n);
  }
}

void accept_all(int listener, std::vector<Stream>& streams) {
  for (int k = 0; k < 1024; ++k) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    streams.push_back({fd});
  }
}

void report(const std::vector<Stream>& streams, std::uint64_t& last_written) {
  std::uint64_t written = 0;
  for (const auto& s : streams) written += s.written;
  if (written == last_written) return;
  last_written = written;
  std::printf("streams=%zu written=%llu\n", streams.size(),
              static_cast<unsigned long long>(written));
  std::fflush(stdout);
}

void serve_stall(int listener, std::uint64_t limit) {
  std::vector<Stream> streams;
  std::vector<pollfd> entries;
  std::uint64_t last_written = 0;
  auto end = Clock::now() + max_run;
  auto next_report = Clock::now();
  for (long round = 0; round < max_rounds && Clock::now() < end; ++round) {
    entries.assign(1, {listener, POLLIN, 0});
    for (const auto& s : streams)
      entries.push_back(
          {s.fd, static_cast<short>(s.acked ? (s.written < limit ? POLLOUT : 0) : POLLIN), 0});
    ::poll(entries.data(), entries.size(), 100);
    for (std::size_t i = 1; i < entries.size(); ++i) {
      Stream& s = streams[i - 1];
      if (s.fd < 0 || entries[i].revents == 0) continue;
      if (!s.acked && !read_header_and_ack(s)) {
        ::close(s.fd);
        s.fd = -1;
      } else if (s.acked) {
        write_some(s, limit);
      }
    }
    std::erase_if(streams, [](const Stream& s) { return s.fd < 0; });
    if (entries[0].revents & POLLIN) accept_all(listener, streams);
    if (Clock::now() >= next_report) {
      report(streams, last_written);
      next_report = Clock::now() + std::chrono::seconds(1);
    }
  }
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

void serve_deaf(int listener, std::uint64_t reply) {
  std::vector<Stream> streams;
  std::vector<pollfd> entries;
  auto end = Clock::now() + max_run;
  for (long round = 0; round < max_rounds && Clock::now() < end; ++round) {
    const auto reply_from = Clock::now() - std::chrono::seconds(1);
    entries.assign(1, {listener, POLLIN, 0});
    // A stream with nothing to do is left out of the poll (fd -1): its read side is shut down,
    // so it would report a hang-up at every round.
    for (const auto& s : streams) {
      const bool replying = s.acked && s.written < reply && s.acked_at <= reply_from;
      entries.push_back(
          {!s.acked || replying ? s.fd : -1, static_cast<short>(!s.acked ? POLLIN : POLLOUT), 0});
    }
    ::poll(entries.data(), entries.size(), 100);
    for (std::size_t i = 1; i < entries.size(); ++i) {
      Stream& s = streams[i - 1];
      if (entries[i].revents == 0) continue;
      if (!s.acked) {
        if (!read_header_and_ack(s, SHUT_RD)) ::close(std::exchange(s.fd, -1));
      } else if ((entries[i].revents & POLLOUT) == 0) {
        ::close(std::exchange(s.fd, -1));  // the daemon has gone
      } else {
        write_some(s, reply);
        if (s.written == reply) ::shutdown(s.fd, SHUT_WR);
      }
    }
    std::erase_if(streams, [](const Stream& s) { return s.fd < 0; });
    if (entries[0].revents & POLLIN) accept_all(listener, streams);
  }
}

// Reads what waits on the stream; true once it has ended (and been reported).
bool read_to_end(Stream& stream) {
  std::vector<char> buffer(chunk_size);
  for (int k = 0; k < 16; ++k) {
    ssize_t n = ::read(stream.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EAGAIN) return false;
    if (n > 0) {
      stream.read += static_cast<std::uint64_t>(n);
      continue;
    }
    std::printf("late-read bytes=%llu%s%s\n", static_cast<unsigned long long>(stream.read),
                n < 0 ? " error=" : "", n < 0 ? std::strerror(errno) : "");
    std::fflush(stdout);
    return true;
  }
  return false;
}

void serve_late_read(int listener, const std::string& go_file) {
  std::vector<Stream> streams;
  std::vector<pollfd> entries;
  auto end = Clock::now() + max_run;
  bool reading = false;
  for (long round = 0; round < max_rounds && Clock::now() < end; ++round) {
    reading = reading || file_exists(go_file);
    entries.assign(1, {listener, POLLIN, 0});
    // Until then an acked stream is left out of the poll (fd -1), ended or not.
    for (const auto& s : streams) entries.push_back({!s.acked || reading ? s.fd : -1, POLLIN, 0});
    ::poll(entries.data(), entries.size(), 100);
    for (std::size_t i = 1; i < entries.size(); ++i) {
      Stream& s = streams[i - 1];
      if (entries[i].revents == 0) continue;
      if (!s.acked) {
        if (!read_header_and_ack(s) || (s.acked && ::shutdown(s.fd, SHUT_WR) != 0))
          ::close(std::exchange(s.fd, -1));
      } else if (read_to_end(s)) {
        ::close(std::exchange(s.fd, -1));
      }
    }
    std::erase_if(streams, [](const Stream& s) { return s.fd < 0; });
    if (entries[0].revents & POLLIN) accept_all(listener, streams);
  }
}

// Holds the listener for at most an hour; SIGTERM ends it sooner.
void serve_backlog() {
  for (long second = 0; second < 3600; ++second) ::sleep(1);
}

std::string listen_path;
void on_term(int) {
  ::unlink(listen_path.c_str());
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "--listen") fail_usage();
  listen_path = argv[2];
  std::string_view mode = argv[3];
  std::uint64_t value = std::strtoull(argv[4], nullptr, 10);
  ::signal(SIGTERM, on_term);
  ::signal(SIGINT, on_term);
  if (mode == "backlog") {
    if (listen_at(listen_path, static_cast<int>(value)) < 0) return std::perror("listen"), 1;
    serve_backlog();
  } else if (mode == "stall") {
    int listener = listen_at(listen_path, -1);
    if (listener < 0) return std::perror("listen"), 1;
    serve_stall(listener, value);
  } else if (mode == "deaf" || mode == "late-read") {
    int listener = listen_at(listen_path, -1);
    if (listener < 0) return std::perror("listen"), 1;
    if (mode == "deaf")
      serve_deaf(listener, value);
    else
      serve_late_read(listener, argv[4]);
  } else {
    fail_usage();
  }
  return 0;
}
