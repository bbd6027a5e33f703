// fault-peer: stream peers that misbehave in the ways the load tests need, on a Unix socket path:
//   fault-peer --listen PATH backlog N
//       listens with a backlog of N and never accepts: the daemon's connects queue in the kernel
//       until the backlog is full, and no stream ever gets its ack byte
//   fault-peer --listen PATH stall BYTES
//       accepts every stream, reads its header line, answers the ack byte, writes up to BYTES
//       toward the guest as long as the stream takes them, and never reads again
// It prints "listening" once the socket is at PATH (bound under a temporary name, then renamed),
// and for stall "streams=N written=W" every second that something changed. SIGTERM ends it.
//
// How it works: one thread and one bounded poll loop over the listener and every stream.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t chunk_size = 65536;
constexpr long max_rounds = 100000000;
constexpr auto max_run = std::chrono::hours(1);

struct Stream {
  int fd = -1;
  bool acked = false;
  std::uint64_t written = 0;
};

[[noreturn]] void fail_usage() {
  std::fprintf(stderr, "usage: fault-peer --listen PATH backlog N | stall BYTES\n");
  std::exit(2);
}

int listen_at(const std::string& path, int backlog) {
  std::string temporary = path + ".tmp";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (temporary.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, temporary.c_str(), temporary.size() + 1);
  ::unlink(temporary.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
    return -1;
  std::printf("listening\n");
  std::fflush(stdout);
  return fd;
}

// Reads the header line one byte at a time, so no stream byte after it is taken; then the ack.
bool read_header_and_ack(Stream& stream) {
  for (int k = 0; k < 65536; ++k) {
    char c = 0;
    ssize_t n = ::read(stream.fd, &c, 1);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    if (c == '\n') {
      const char ack = 1;
      stream.acked = ::send(stream.fd, &ack, 1, MSG_NOSIGNAL) == 1;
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
  } else {
    fail_usage();
  }
  return 0;
}
