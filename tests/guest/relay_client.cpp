// relay-client: the guest's side of the relay tests, run inside the guest namespace. Each mode
// drives one TCP connection and prints one last line, "ok ..." (status 0) or "fail ..." (1):
//   relay-client send ADDR PORT BYTES     send BYTES of the pattern, half-close, expect the
//                                         peer's end with no byte from it
//   relay-client recv ADDR PORT BYTES [AFTER]
//                                         expect BYTES, then the peer's end; then send AFTER
//                                         bytes of the pattern into the half-open connection
//   relay-client echo ADDR PORT BYTES     send BYTES and half-close as soon as they are out,
//                                         while the same bytes come back; counts what came back
//                                         after our half-close
//   relay-client reset ADDR PORT          connect, then wait for what the connection does:
//                                         "reset", "refused", "eof", "data" or "timeout"
// and, for the throughput benchmark (bench/relay_throughput.sh):
//   relay-client connections ADDR PORT N  N short connections one after another, each 64
//                                         bytes up, half-close, 8-byte count back (bench-peer's
//                                         port 5001); prints "seconds=S"
// Options, before the mode:
//   --deadline S     the whole run's bound (default 100 s)
//   --mod251         the bytes that come are i % 251 (the stream peer's source) instead of the
//                    pattern
//   --sndbuf B / --rcvbuf B   fixed socket buffers (no autotuning), set before connecting
//   --hold FILE      read nothing until FILE exists
//   --report-stall   print "stalled sent=N" once, the first time the socket takes no byte for a
//                    whole second
//
// How it works: one non-blocking socket and one poll loop, sending as the socket takes bytes and
// checking every received byte where it arrives, so a byte at a wrong offset is named.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "guest/pattern.hpp"
#include "guest/sha256.hpp"
#include "tools/support/sockets.hpp"

namespace {

using tarnel::guest::fill_pattern;
using tarnel::guest::pattern_byte;
using tarnel::guest::Sha256;
using Clock = std::chrono::steady_clock;

constexpr std::size_t chunk_size = 65536;
constexpr int stall_ms = 1000;
constexpr int step_ms = 100;

struct Options {
  int deadline_s = 100;
  bool mod251 = false;
  int sndbuf = 0;
  int rcvbuf = 0;
  std::string hold;
  bool report_stall = false;
};

struct Run {
  int fd = -1;
  std::uint64_t send_total = 0;
  std::uint64_t sent = 0;
  bool send_after_eof = false;  // hold our bytes back until the peer's end
  bool shut = false;
  std::uint64_t expect_total = 0;
  std::uint64_t received = 0;
  std::uint64_t received_after_shut = 0;
  bool eof = false;
  Clock::time_point start = Clock::now();
  Clock::time_point shut_at = Clock::now();
  Clock::time_point eof_at = Clock::now();
  bool stall_reported = false;
  Clock::time_point last_send_progress = Clock::now();
  Sha256 sent_sha;
  std::string error;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: relay-client [options] send|echo ADDR PORT BYTES | recv ADDR PORT BYTES "
               "[AFTER] | reset ADDR PORT | connections ADDR PORT N\n");
  std::exit(2);
}

std::uint8_t expected_byte(const Options& options, std::uint64_t at) {
  return options.mod251 ? static_cast<std::uint8_t>(at % 251) : pattern_byte(at);
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

int connect_to(const Options& options, const char* addr, const char* port) {
  auto to = tarnel::tools::ipv4_address(addr, static_cast<std::uint16_t>(std::atoi(port)));
  if (!to) usage();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (options.sndbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &options.sndbuf, sizeof(int));
  if (options.rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.rcvbuf, sizeof(int));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
  if (rc != 0 && errno != EINPROGRESS) return -1;
  return fd;
}

// Waits for the handshake; "" when it completed, else what ended it.
std::string await_connected(int fd, Clock::time_point deadline) {
  for (int step = 0; step < 100000 && Clock::now() < deadline; ++step) {
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, step_ms) < 0 && errno != EINTR) return "poll";
    if (entry.revents == 0) continue;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error == 0) return "";
    return error == ECONNREFUSED ? "refused" : error == ECONNRESET ? "reset" : std::strerror(error);
  }
  return "timeout";
}

void send_some(Run& run) {
  static std::uint8_t chunk[chunk_size];
  auto len =
      static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, run.send_total - run.sent));
  fill_pattern(run.sent, {chunk, len});
  ssize_t n = ::send(run.fd, chunk, len, MSG_NOSIGNAL);
  if (n < 0 && errno != EAGAIN) {
    run.error = std::string("send: ") + std::strerror(errno);
    return;
  }
  if (n <= 0) return;
  run.sent_sha.update({chunk, static_cast<std::size_t>(n)});
  run.sent += static_cast<std::uint64_t>(n);
  run.last_send_progress = Clock::now();
  if (run.sent == run.send_total) {
    ::shutdown(run.fd, SHUT_WR);
    run.shut = true;
    run.shut_at = Clock::now();
  }
}

void receive_some(const Options& options, Run& run) {
  std::uint8_t buffer[chunk_size];
  ssize_t n = ::recv(run.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && errno == EAGAIN) return;
  if (n < 0) {
    run.error = std::string("recv: ") + std::strerror(errno);
    return;
  }
  if (n == 0) {
    run.eof = true;
    run.eof_at = Clock::now();
    if (run.received != run.expect_total)
      run.error = "end after " + std::to_string(run.received) + " of " +
                  std::to_string(run.expect_total) + " bytes";
    return;
  }
  if (run.shut) run.received_after_shut += static_cast<std::uint64_t>(n);
  for (ssize_t k = 0; k < n; ++k, ++run.received) {
    if (run.received >= run.expect_total) {
      run.error = "more bytes than expected, at " + std::to_string(run.received);
      return;
    }
    if (buffer[k] != expected_byte(options, run.received)) {
      run.error = "wrong byte at offset " + std::to_string(run.received);
      return;
    }
  }
}

bool wants_send(const Run& run) {
  return run.sent < run.send_total && (!run.send_after_eof || run.eof);
}

void note_stall(const Options& options, Run& run) {
  if (!options.report_stall || run.stall_reported || !wants_send(run)) return;
  if (Clock::now() - run.last_send_progress < std::chrono::milliseconds(stall_ms)) return;
  run.stall_reported = true;
  std::printf("stalled sent=%llu\n", static_cast<unsigned long long>(run.sent));
  std::fflush(stdout);
}

// Drives the connection until both directions are done; false when the deadline passed.
bool drive(const Options& options, Run& run, Clock::time_point deadline) {
  for (long step = 0; step < 10000000 && Clock::now() < deadline; ++step) {
    if (!run.error.empty()) return true;
    bool reading = !run.eof && (options.hold.empty() || file_exists(options.hold));
    if (run.eof && !wants_send(run)) return true;
    pollfd entry{run.fd,
                 static_cast<short>((reading ? POLLIN : 0) | (wants_send(run) ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, step_ms) < 0 && errno != EINTR) return false;
    if (reading && (entry.revents & (POLLIN | POLLERR | POLLHUP))) receive_some(options, run);
    if (run.error.empty() && wants_send(run) && (entry.revents & (POLLOUT | POLLERR)))
      send_some(run);
    note_stall(options, run);
  }
  return false;
}

// What the connection does after the handshake, when the test expects it to end by itself.
std::string outcome_after_connect(int fd, Clock::time_point deadline) {
  for (int step = 0; step < 100000 && Clock::now() < deadline; ++step) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, step_ms) < 0 && errno != EINTR) return "poll";
    if (entry.revents == 0) continue;
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n > 0) return "data";
    if (n == 0) return "eof";
    if (errno == EAGAIN) continue;
    return errno == ECONNRESET ? "reset" : std::strerror(errno);
  }
  return "timeout";
}

// One short connection of the benchmark; "" when it went as it should.
std::string short_connection(const Options& options, const char* addr, const char* port,
                             Clock::time_point deadline) {
  int fd = connect_to(options, addr, port);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  std::string error = await_connected(fd, deadline);
  static const std::uint8_t request[64] = {};
  if (error.empty() && ::send(fd, request, sizeof request, MSG_NOSIGNAL) != sizeof request)
    error = "short send";
  ::shutdown(fd, SHUT_WR);
  std::size_t got = 0;
  for (int step = 0; error.empty() && step < 100000 && Clock::now() < deadline; ++step) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, step_ms) <= 0) continue;
    std::uint8_t buffer[64];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n < 0) error = std::string("recv: ") + std::strerror(errno);
    if (n == 0) break;
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  if (error.empty() && got != 8) error = "answer of " + std::to_string(got) + " bytes";
  ::close(fd);
  return error;
}

int run_connections(const Options& options, char** argv, Clock::time_point deadline) {
  std::uint64_t total = std::strtoull(argv[3], nullptr, 10);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < total; ++i) {
    std::string error = short_connection(options, argv[1], argv[2], deadline);
    if (!error.empty())
      return std::printf("fail connection %llu: %s\n", static_cast<unsigned long long>(i),
                         error.c_str()),
             1;
  }
  std::chrono::duration<double> seconds = Clock::now() - start;
  std::printf("ok connections=%llu seconds=%f\n", static_cast<unsigned long long>(total),
              seconds.count());
  return 0;
}

std::uint64_t count(const char* text) { return std::strtoull(text, nullptr, 10); }

int parse_options(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc && std::string_view(argv[i]).starts_with("--"); ++i) {
    std::string_view word = argv[i];
    if (word == "--mod251") {
      options.mod251 = true;
    } else if (word == "--report-stall") {
      options.report_stall = true;
    } else if (i + 1 >= argc) {
      usage();
    } else if (word == "--deadline") {
      options.deadline_s = std::atoi(argv[++i]);
    } else if (word == "--sndbuf") {
      options.sndbuf = std::atoi(argv[++i]);
    } else if (word == "--rcvbuf") {
      options.rcvbuf = std::atoi(argv[++i]);
    } else if (word == "--hold") {
      options.hold = argv[++i];
    } else {
      usage();
    }
  }
  return i;
}

int finish(Run& run, bool finished, const std::string& mode) {
  if (!finished) run.error = run.error.empty() ? "deadline passed" : run.error;
  if (!run.error.empty()) {
    std::printf("fail %s (sent %llu, received %llu)\n", run.error.c_str(),
                static_cast<unsigned long long>(run.sent),
                static_cast<unsigned long long>(run.received));
    return 1;
  }
  std::chrono::duration<double> total = Clock::now() - run.start;
  // From our half-close to the peer's end, when ours came first: how long the end took.
  std::chrono::duration<double> end_wait =
      run.shut && run.eof_at > run.shut_at ? run.eof_at - run.shut_at : Clock::duration::zero();
  std::printf(
      "ok %s sent=%llu received=%llu after_shutdown=%llu sha256=%s seconds=%f end_wait=%f\n",
      mode.c_str(), static_cast<unsigned long long>(run.sent),
      static_cast<unsigned long long>(run.received),
      static_cast<unsigned long long>(run.received_after_shut), run.sent_sha.finish_hex().c_str(),
      total.count(), end_wait.count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int first = parse_options(argc, argv, options);
  argc -= first;
  argv += first;
  if (argc < 3) usage();
  std::string mode = argv[0];
  auto deadline = Clock::now() + std::chrono::seconds(options.deadline_s);
  if (mode == "connections" && argc == 4) return run_connections(options, argv, deadline);
  Run run;
  run.fd = connect_to(options, argv[1], argv[2]);
  if (run.fd < 0) return std::printf("fail socket: %s\n", std::strerror(errno)), 1;
  std::string handshake = await_connected(run.fd, deadline);
  if (mode == "reset" && argc == 3) {
    std::string outcome = handshake.empty() ? outcome_after_connect(run.fd, deadline) : handshake;
    std::printf("%s\n", outcome.c_str());
    return 0;
  }
  if (!handshake.empty()) return std::printf("fail connect: %s\n", handshake.c_str()), 1;
  if ((mode == "send" || mode == "echo") && argc == 4) {
    run.send_total = count(argv[3]);
    run.expect_total = mode == "echo" ? run.send_total : 0;
  } else if (mode == "recv" && (argc == 4 || argc == 5)) {
    run.expect_total = count(argv[3]);
    run.send_total = argc == 5 ? count(argv[4]) : 0;
    run.send_after_eof = true;
  } else {
    usage();
  }
  if (run.send_total == 0 && !run.send_after_eof) {
    ::shutdown(run.fd, SHUT_WR);
    run.shut = true;
  }
  bool finished = drive(options, run, deadline);
  if (finished && run.error.empty() && run.send_after_eof && run.send_total == 0) {
    ::shutdown(run.fd, SHUT_WR);
  }
  return finish(run, finished, mode);
}
