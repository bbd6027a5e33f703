// stream-peer: a local stand-in for whatever serves the daemon's streams socket.
//
// How it works: it listens on a Unix socket path and serves each accepted stream on a thread of
// its own for as long as the stream lasts (small stacks, so thousands of streams are fine). Idle
// threads all wait in accept() on the listener, so a thread whose stream has ended simply takes
// the next one, and short streams cost no thread's start and end and no hand-over between
// threads; a new thread starts only when every one is busy. A stream opens with the daemon's
// header line; the peer logs that line, answers with the one ack byte and then behaves as the
// chosen mode says. Streams share nothing but the log descriptor (and a count of idle threads):
// every log entry is a single write() of a whole line to an O_APPEND file (or to stdout), which
// the kernel keeps from interleaving, so no lock is needed.
//
// Modes:
//   echo              send every byte back; half-close when the daemon does
//   sink              read and discard; with --digest log "sink src=S bytes=N sha256=H"
//   source N          send N bytes, the byte at offset i being i % 251, half-close, drain
//   http              answer one HTTP/1.x request with a page naming both host names
//   refuse            close at once, reading nothing and sending no ack
//   close-before-ack  read and log the header line, then close without an ack
//   forward PORT      connect to 127.0.0.1:PORT before the ack and copy both ways with
//                     half-close (no ack, and so a reset guest connection, if that fails)
//
// Options: --listen PATH (required), --mode MODE [ARG] (default echo), --log FILE (default
// stdout), --ack BYTE (the ack byte's value, default 1), --digest.
//
// The socket appears at PATH only once it listens (bound under a temporary name, then renamed),
// so a script may connect as soon as the file exists. SIGINT and SIGTERM remove it and exit 0.
// The only internet address it ever connects to is 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/support/sha256.hpp"
#include "tools/support/sockets.hpp"

namespace {

using tarnel::tools::send_all;

constexpr std::size_t io_len = 65536;
constexpr std::size_t max_header_len = 65536;
constexpr std::size_t max_request_len = 65536;
constexpr std::size_t thread_stack_len = 256 * 1024;
// Threads left waiting for a stream beyond this many end instead.
constexpr int max_idle_threads = 64;

enum class Mode { Echo, Sink, Source, Http, Refuse, CloseBeforeAck, Forward };

struct Options {
  std::string listen;
  Mode mode = Mode::Echo;
  std::uint64_t source_len = 0;
  std::uint16_t forward_port = 0;
  std::string log;
  std::uint8_t ack = 1;
  bool digest = false;
  int log_fd = 1;
};

// The one piece of global state: a signal handler has no other way to learn the path.
char listen_path[sizeof(sockaddr_un::sun_path)];

// ---- small socket helpers ----

// The calling thread's I/O buffers of io_len bytes (0, and 1 for forwarding), each made at its
// first use and kept for every stream the thread serves.
std::uint8_t* io_buffer(int which) {
  thread_local std::array<std::unique_ptr<std::uint8_t[]>, 2> buffers;
  auto& buffer = buffers.at(static_cast<std::size_t>(which));
  if (!buffer) buffer.reset(new std::uint8_t[io_len]);
  return buffer.get();
}

void log_line(const Options& options, std::string line) {
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line: O_APPEND files and short pipe writes keep lines whole between threads.
  (void)!write(options.log_fd, line.data(), line.size());
}

ssize_t recv_some(int fd, std::uint8_t* data, std::size_t len) {
  for (;;) {
    const ssize_t n = recv(fd, data, len, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// Reads until the end of stream, so that closing afterwards never throws away bytes the daemon
// still wanted us to take (a Unix socket closed with unread bytes resets its peer).
void drain(int fd) {
  while (recv_some(fd, io_buffer(0), io_len) > 0) {
  }
}

// Reads up to and including the first newline. Bytes after it (there should be none before the
// ack) are kept in `rest`.
std::optional<std::string> read_header(int fd, std::string& rest) {
  std::string got;
  std::uint8_t buf[4096];
  while (got.size() < max_header_len) {
    const ssize_t n = recv_some(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    got.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    const auto nl = got.find('\n');
    if (nl != std::string::npos) {
      rest = got.substr(nl + 1);
      got.resize(nl + 1);
      return got;
    }
  }
  return std::nullopt;
}

// The value of a string member of the header line, unescaped; nullopt for null or absent.
std::optional<std::string> header_string(const std::string& line, std::string_view key) {
  const std::string marker = std::string("\"").append(key).append("\":\"");
  auto pos = line.find(marker);
  if (pos == std::string::npos) return std::nullopt;
  std::string out;
  for (pos += marker.size(); pos < line.size() && line[pos] != '"'; ++pos) {
    if (line[pos] != '\\' || pos + 1 >= line.size()) {
      out += line[pos];
      continue;
    }
    const char e = line[++pos];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u':
        if (pos + 4 < line.size()) {
          out += static_cast<char>(std::strtol(line.substr(pos + 3, 2).c_str(), nullptr, 16));
          pos += 4;
        }
        break;
      default:
        out += e;
    }
  }
  return out;
}

// ---- modes ----

void serve_echo(int fd, const std::string& early) {
  if (!send_all(fd, early.data(), early.size())) return;
  std::uint8_t* buf = io_buffer(0);
  for (;;) {
    const ssize_t n = recv_some(fd, buf, io_len);
    if (n <= 0) break;
    if (!send_all(fd, buf, static_cast<std::size_t>(n))) return;
  }
  shutdown(fd, SHUT_WR);
}

void serve_sink(const Options& options, int fd, const std::string& header,
                const std::string& early) {
  tarnel::tools::Sha256 sha;
  std::uint64_t total = early.size();
  sha.update({reinterpret_cast<const std::uint8_t*>(early.data()), early.size()});
  std::uint8_t* buf = io_buffer(0);
  for (;;) {
    const ssize_t n = recv_some(fd, buf, io_len);
    if (n <= 0) break;
    if (options.digest) sha.update({buf, static_cast<std::size_t>(n)});
    total += static_cast<std::uint64_t>(n);
  }
  if (options.digest) {
    log_line(options, "sink src=" + header_string(header, "src").value_or("?") +
                          " bytes=" + std::to_string(total) + " sha256=" + sha.finish_hex());
  }
}

void serve_source(const Options& options, int fd) {
  std::uint8_t* buf = io_buffer(0);
  for (std::uint64_t sent = 0; sent < options.source_len;) {
    const std::uint64_t len = std::min<std::uint64_t>(io_len, options.source_len - sent);
    for (std::uint64_t i = 0; i < len; ++i) buf[i] = static_cast<std::uint8_t>((sent + i) % 251);
    if (!send_all(fd, buf, len)) return;
    sent += len;
  }
  shutdown(fd, SHUT_WR);
  drain(fd);
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The Host field of an HTTP request head, matched without regard to case.
std::optional<std::string> host_field(const std::string& head) {
  for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;
       pos = head.find("\r\n", pos + 2)) {
    if (head.size() < pos + 7 || strncasecmp(head.c_str() + pos + 2, "host:", 5) != 0) continue;
    const auto end = head.find("\r\n", pos + 2);
    std::string value = head.substr(pos + 7, end - pos - 7);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    return first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

void serve_http(int fd, const std::string& header, std::string request) {
  std::uint8_t buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < max_request_len) {
    const ssize_t n = recv_some(fd, buf, sizeof buf);
    if (n <= 0) return;
    request.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  const auto line_end = request.find("\r\n");
  const bool http10 = line_end != std::string::npos && line_end >= 8 &&
                      request.compare(line_end - 8, 8, "HTTP/1.0") == 0;
  const auto name = header_string(header, "host");
  const auto field = host_field(request);
  const std::string body = "<!doctype html>\n<title>tarnel stream peer</title>\n<p>host: " +
                           (name ? html_escape(*name) : "(none)") +
                           "</p>\n<p>Host header: " + (field ? html_escape(*field) : "(none)") +
                           "</p>\n";
  const std::string reply = std::string(http10 ? "HTTP/1.0" : "HTTP/1.1") +
                            " 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                            "Content-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (!send_all(fd, reply.data(), reply.size())) return;
  shutdown(fd, SHUT_WR);
  drain(fd);
}

int connect_loopback(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One direction of a forwarded stream: bytes read from `from` wait in `buf` until `to` takes them.
struct Direction {
  int from;
  int to;
  std::uint8_t* buf;  // io_len bytes
  std::size_t start = 0;
  std::size_t end = 0;
  bool eof = false;
  bool shut = false;

  bool pending() const { return start < end; }
  bool wants_read() const { return !eof && !pending(); }

  // false when the stream has failed
  bool step() {
    if (pending()) {
      const ssize_t n = send(to, buf + start, end - start, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) start += static_cast<std::size_t>(n);
    } else if (!eof) {
      const ssize_t n = recv(from, buf, io_len, MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n == 0) eof = true;
      if (n > 0) start = 0, end = static_cast<std::size_t>(n);
    }
    if (eof && !pending() && !shut) {
      shutdown(to, SHUT_WR);
      shut = true;
    }
    return true;
  }
};

void copy_both_ways(int a, int b, const std::string& early) {
  Direction up{a, b, io_buffer(0)};
  Direction down{b, a, io_buffer(1)};
  up.end = early.size();
  std::memcpy(up.buf, early.data(), early.size());
  while (!(up.shut && down.shut)) {
    pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
    if (up.wants_read()) fds[0].events |= POLLIN;
    if (down.pending()) fds[0].events |= POLLOUT;
    if (down.wants_read()) fds[1].events |= POLLIN;
    if (up.pending()) fds[1].events |= POLLOUT;
    for (auto& p : fds) p.fd = p.events != 0 ? p.fd : -1;  // a hung-up fd we ignore must not spin
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (!up.step() || !down.step()) return;
  }
}

void serve_stream(const Options& options, int fd) {
  if (options.mode == Mode::Refuse) return;
  std::string early;
  const auto header = read_header(fd, early);
  if (!header) return;
  log_line(options, *header);
  if (options.mode == Mode::CloseBeforeAck) return;
  int target = -1;
  if (options.mode == Mode::Forward && (target = connect_loopback(options.forward_port)) < 0)
    return;
  if (!send_all(fd, &options.ack, 1)) {
    if (target >= 0) close(target);
    return;
  }
  switch (options.mode) {
    case Mode::Echo:
      serve_echo(fd, early);
      break;
    case Mode::Sink:
      serve_sink(options, fd, *header, early);
      break;
    case Mode::Source:
      serve_source(options, fd);
      break;
    case Mode::Http:
      serve_http(fd, *header, early);
      break;
    case Mode::Forward:
      copy_both_ways(fd, target, early);
      break;
    case Mode::Refuse:
    case Mode::CloseBeforeAck:
      break;
  }
  if (target >= 0) close(target);
}

// ---- listening ----

// The threads that serve streams. Every idle thread waits in accept() on the listener itself, and
// the kernel gives each new stream to one of them, so a stream's way to its thread is one wake-up.
// The thread that takes the last idle place starts one more, so that a stream never waits for a
// busy thread; a thread whose stream has ended goes back to accept(), or ends when enough wait
// there already.
class Streams {
 public:
  Streams(const Options& options, int listener) : options_(options), listener_(listener) {}

  // Serves streams on the calling thread for as long as the process lasts, beside the threads it
  // starts.
  [[noreturn]] void run_forever() {
    idle_ = 1;
    serve_until_retired(false);
    std::abort();  // unreachable: the first thread never retires
  }

 private:
  void start_thread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, thread_stack_len);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    ++idle_;
    // Out of threads: the streams wait in the backlog until a thread's stream ends.
    if (pthread_create(&thread, &attr, run, this) != 0) --idle_;
    pthread_attr_destroy(&attr);
  }

  static void* run(void* arg) {
    static_cast<Streams*>(arg)->serve_until_retired(true);
    return nullptr;
  }

  // Takes streams from the listener one at a time, counted in idle_ while it waits for one.
  void serve_until_retired(bool may_retire) {
    for (;;) {
      const int fd = accept_one();
      if (idle_.fetch_sub(1) == 1) start_thread();
      serve_stream(options_, fd);
      close(fd);
      int idle = idle_.load();
      do {
        if (may_retire && idle >= max_idle_threads) return;
      } while (!idle_.compare_exchange_weak(idle, idle + 1));
    }
  }

  int accept_one() {
    for (;;) {
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        poll(nullptr, 0, 50);  // out of descriptors: give running streams time to end
      } else if (errno != EINTR && errno != ECONNABORTED) {
        std::fprintf(stderr, "stream-peer: accept: %s\n", std::strerror(errno));
        unlink(listen_path);
        _exit(1);
      }
    }
  }

  const Options& options_;
  const int listener_;
  std::atomic<int> idle_{0};  // threads waiting in accept()
};

void on_stop_signal(int) {
  unlink(listen_path);
  _exit(0);
}

// ---- command line ----

[[noreturn]] void usage(const char* problem) {
  std::fprintf(stderr,
               "stream-peer: %s\nusage: stream-peer --listen PATH [--mode echo|sink|source N|http|"
               "refuse|close-before-ack|forward PORT] [--log FILE] [--ack BYTE] [--digest]\n",
               problem);
  std::exit(2);
}

std::uint64_t parse_number(const char* text, std::uint64_t max, const char* what) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) usage(what);
  return value;
}

int parse_mode(Options& options, int argc, char** argv, int i) {
  const std::string_view mode = argv[i];
  const bool has_arg = i + 1 < argc;
  if (mode == "echo")
    options.mode = Mode::Echo;
  else if (mode == "sink")
    options.mode = Mode::Sink;
  else if (mode == "http")
    options.mode = Mode::Http;
  else if (mode == "refuse")
    options.mode = Mode::Refuse;
  else if (mode == "close-before-ack")
    options.mode = Mode::CloseBeforeAck;
  else if (mode == "source" && has_arg) {
    options.mode = Mode::Source;
    options.source_len = parse_number(argv[++i], UINT64_MAX, "bad source length");
  } else if (mode == "forward" && has_arg) {
    options.mode = Mode::Forward;
    options.forward_port =
        static_cast<std::uint16_t>(parse_number(argv[++i], 65535, "bad forward port"));
  } else {
    usage("bad mode");
  }
  return i;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "--digest") {
      options.digest = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value");
    if (word == "--listen")
      options.listen = argv[++i];
    else if (word == "--log")
      options.log = argv[++i];
    else if (word == "--mode")
      i = parse_mode(options, argc, argv, i + 1);
    else if (word == "--ack")
      options.ack = static_cast<std::uint8_t>(parse_number(argv[++i], 255, "bad ack"));
    else
      usage("unknown option");
  }
  if (options.listen.empty()) usage("--listen is required");
  if (options.listen.size() >= sizeof listen_path) usage("listen path too long");
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // Never freed: detached stream threads use them until the process is gone.
  Options& options = *new Options(parse_options(argc, argv));
  std::memcpy(listen_path, options.listen.c_str(), options.listen.size() + 1);
  signal(SIGPIPE, SIG_IGN);
  if (!options.log.empty()) {
    options.log_fd = open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (options.log_fd < 0) {
      std::fprintf(stderr, "stream-peer: cannot open %s: %s\n", options.log.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  const int listener = tarnel::tools::listen_unix(options.listen, 4096);
  if (listener < 0) {
    std::fprintf(stderr, "stream-peer: cannot listen at %s: %s\n", options.listen.c_str(),
                 std::strerror(errno));
    return 1;
  }
  signal(SIGINT, on_stop_signal);
  signal(SIGTERM, on_stop_signal);
  // Never freed either, for the same reason.
  (new Streams(options, listener))->run_forever();
}
