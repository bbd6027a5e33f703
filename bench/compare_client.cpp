// compare-client: the small programs bench/compare runs at both ends of every path it measures.
//
//   compare-client serve PORT         TCP responder on 0.0.0.0:PORT (see the protocol below)
//   compare-client dns PORT           UDP DNS responder on 0.0.0.0:PORT: every query gets one
//                                     A record, 10.214.9.9, TTL 60, the question copied
//   compare-client short ADDR PORT COUNT SECONDS
//                                     short connections one after another, at most COUNT of
//                                     them and for at most SECONDS; prints
//                                     "ok count=N seconds=S" or "fail ..."
//   compare-client idle ADDR PORT N1 [N2 ...] SECONDS
//                                     opens connections and holds them: once N1 are open end to
//                                     end it prints "ready N1" and waits for a line on stdin,
//                                     then grows to N2, and so on; after the last it holds them
//                                     until stdin ends; never longer than SECONDS in all.
//                                     A connection is open end to end once a first byte of
//                                     the answer has come (the responder's "ok", or an echo)
//
// Protocol of the responder: the client sends a request line. "q..." gets a 64-byte answer
// ending in a newline, then the responder closes (the short connection: it closes first, so
// its TIME-WAIT stays on the far side and the guest's ports are free at once). "h..." gets
// "ok\n" and the connection is held until the client closes it (the idle connection: the
// answer proves the whole path is set up).
//
// How it works: every mode is one thread with one poll loop (the TCP responder: epoll) over
// non-blocking sockets, bounded by a deadline; the servers end when their stdin reaches end of
// file. Nothing here picks an address of its own: the clients connect where the script says,
// the servers listen in the namespace the script runs them in.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t request_len = 64;
constexpr std::size_t answer_len = 64;
constexpr int connect_window = 128;  // idle connections being set up at once

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) {
    return 0;
  }
  return left.count() > 1000 ? 1000 : static_cast<int>(left.count());
}

void raise_fd_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::uint16_t parse_port(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value <= 0 || value > 65535) {
    std::fprintf(stderr, "compare-client: bad port %s\n", text);
    std::exit(2);
  }
  return static_cast<std::uint16_t>(value);
}

long parse_count(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value <= 0 || value > 1000000) {
    std::fprintf(stderr, "compare-client: bad number %s\n", text);
    std::exit(2);
  }
  return value;
}

sockaddr_in make_addr(const char* host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
    std::fprintf(stderr, "compare-client: bad address %s\n", host);
    std::exit(2);
  }
  return addr;
}

int bound_socket(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = make_addr("0.0.0.0", port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("compare-client: bind");
    std::exit(1);
  }
  return fd;
}

// --- the TCP responder ---------------------------------------------------------------------

// One epoll set, so that thousands of held connections cost nothing while they are quiet.
struct ServedConnection {
  std::string request;
  bool holding = false;
};

// Returns false once the connection is done with (closed, or answered and to be closed).
bool serve_readable(int fd, ServedConnection& conn) {
  char buffer[4096];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
    return true;
  }
  if (got <= 0 || conn.holding) {
    return got > 0;  // a holding client only ever closes; anything else it sends is ignored
  }
  conn.request.append(buffer, static_cast<std::size_t>(got));
  if (conn.request.find('\n') == std::string::npos) {
    return conn.request.size() < 65536;
  }
  if (conn.request[0] == 'h') {
    conn.holding = true;
    return ::write(fd, "ok\n", 3) == 3;
  }
  std::string answer(answer_len - 1, 'a');
  answer += '\n';
  [[maybe_unused]] ssize_t sent = ::write(fd, answer.data(), answer.size());
  return false;
}

void accept_all(int listener, int epoll_fd, std::unordered_map<int, ServedConnection>& conns) {
  for (int n = 0; n < 256; ++n) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      return;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    conns[fd] = ServedConnection{};
  }
}

int serve_tcp(std::uint16_t port) {
  raise_fd_limit();
  int listener = bound_socket(SOCK_STREAM, port);
  if (::listen(listener, 4096) != 0) {
    std::perror("compare-client: listen");
    return 1;
  }
  int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {0, listener}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::unordered_map<int, ServedConnection> conns;
  std::array<epoll_event, 256> events{};
  for (;;) {
    int ready = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 1000);
    if (ready < 0 && errno != EINTR) {
      return 1;
    }
    for (int i = 0; i < ready; ++i) {
      int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == 0) {
        return 0;  // stdin ended: the script is done with us
      }
      if (fd == listener) {
        accept_all(listener, epoll_fd, conns);
      } else if (!serve_readable(fd, conns[fd])) {
        conns.erase(fd);
        ::close(fd);  // also takes it out of the epoll set
      }
    }
  }
}

// --- the DNS responder ---------------------------------------------------------------------

// Builds the answer to a query with one question, or returns an empty string for anything else.
std::string dns_answer(const unsigned char* query, std::size_t len) {
  if (len < 12 || (query[2] & 0x80) != 0 || query[4] != 0 || query[5] != 1) {
    return {};
  }
  std::size_t at = 12;
  while (at < len && query[at] != 0) {
    if ((query[at] & 0xc0) != 0) {
      return {};
    }
    at += query[at] + 1U;
  }
  if (at + 5 > len) {
    return {};
  }
  std::size_t question_end = at + 5;
  std::string answer(reinterpret_cast<const char*>(query), question_end);
  answer[2] = static_cast<char>(0x84 | (query[2] & 0x01));  // response, authoritative, RD kept
  answer[3] = static_cast<char>(0x80);                      // recursion available, no error
  answer[6] = 0;
  answer[7] = 1;
  for (std::size_t i = 8; i < 12; ++i) {
    answer[i] = 0;
  }
  const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 214, 9, 9};
  answer.append(reinterpret_cast<const char*>(record), sizeof record);
  return answer;
}

int serve_dns(std::uint16_t port) {
  int fd = bound_socket(SOCK_DGRAM, port);
  std::printf("ready\n");
  std::fflush(stdout);
  unsigned char buffer[65536];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
      return 1;
    }
    if (fds[0].revents != 0) {
      return 0;
    }
    for (int n = 0; n < 256; ++n) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t got =
          ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got <= 0) {
        break;
      }
      std::string answer = dns_answer(buffer, static_cast<std::size_t>(got));
      if (!answer.empty()) {
        ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }
}

// --- the short-connection client -----------------------------------------------------------

// Waits for one event on fd until the deadline; false on timeout or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    pollfd pfd{fd, events, 0};
    int ready = ::poll(&pfd, 1, ms_until(deadline));
    if (ready > 0) {
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      return false;
    }
  }
  return false;
}

// One connection: connect, one request, the whole answer up to the responder's close, close.
const char* one_short_connection(const sockaddr_in& addr, Clock::time_point deadline) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return "socket";
  }
  const char* failure = nullptr;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    failure = "connect";
  } else if (!wait_for(fd, POLLOUT, deadline)) {
    failure = "connect timeout";
  } else {
    std::string request(request_len - 1, 'q');
    request += '\n';
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      failure = "write";
    }
  }
  std::size_t received = 0;
  while (failure == nullptr) {
    char buffer[256];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      received += static_cast<std::size_t>(got);
    } else if (got == 0) {
      failure = received == answer_len ? nullptr : "short answer";
      break;
    } else if (errno != EAGAIN && errno != EINTR) {
      failure = "read";
    } else if (!wait_for(fd, POLLIN, deadline)) {
      failure = "answer timeout";
    }
  }
  ::close(fd);
  return failure;
}

int run_short(const char* host, std::uint16_t port, long count, long seconds) {
  sockaddr_in addr = make_addr(host, port);
  auto start = Clock::now();
  auto deadline = start + std::chrono::seconds(seconds);
  long done = 0;
  while (done < count && Clock::now() < deadline) {
    if (const char* failure = one_short_connection(addr, deadline)) {
      if (Clock::now() >= deadline && done > 0) {
        break;  // the time bound cut the last one short: count what finished
      }
      std::printf("fail %s after %ld connections\n", failure, done);
      return 1;
    }
    ++done;
  }
  std::printf("ok count=%ld seconds=%.6f\n", done, seconds_since(start));
  return 0;
}

// --- the idle-connection client ------------------------------------------------------------

struct IdleConnection {
  int fd;
  bool connected;
  std::size_t answer_got;
};

// Starts connections until `open` reaches `target` or `connect_window` are being set up.
void start_idle(std::vector<IdleConnection>& conns, std::size_t target, const sockaddr_in& addr,
                int& pending) {
  while (conns.size() < target && pending < connect_window) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
      ::close(fd);
      return;
    }
    conns.push_back({fd, false, 0});
    ++pending;
  }
}

// Moves one connection on; false when it failed.
bool step_idle(IdleConnection& conn, short revents, int& pending) {
  if ((revents & (POLLERR | POLLHUP)) != 0) {
    return false;
  }
  if (!conn.connected && (revents & POLLOUT) != 0) {
    conn.connected = true;
    return ::write(conn.fd, "h\n", 2) == 2;
  }
  if ((revents & POLLIN) != 0) {
    char buffer[8];
    ssize_t got = ::read(conn.fd, buffer, sizeof buffer);
    if (got <= 0) {
      return got < 0 && errno == EAGAIN;
    }
    if (conn.answer_got == 0) {
      --pending;
    }
    conn.answer_got += static_cast<std::size_t>(got);
  }
  return true;
}

// Grows the set to `target` connections that have each had a first byte back.
bool grow_idle(std::vector<IdleConnection>& conns, std::size_t target, const sockaddr_in& addr,
               Clock::time_point deadline) {
  int pending = 0;
  std::vector<pollfd> fds;
  std::vector<std::size_t> index;
  for (;;) {
    start_idle(conns, target, addr, pending);
    if (pending == 0 && conns.size() >= target) {
      return true;
    }
    if (Clock::now() >= deadline) {
      std::printf("fail timeout at %zu connections\n", conns.size());
      return false;
    }
    fds.clear();
    index.clear();
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].answer_got == 0) {
        fds.push_back({conns[i].fd, static_cast<short>(conns[i].connected ? POLLIN : POLLOUT), 0});
        index.push_back(i);
      }
    }
    ::poll(fds.data(), fds.size(), ms_until(deadline));
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents != 0 && !step_idle(conns[index[k]], fds[k].revents, pending)) {
        std::printf("fail connection %zu broke (%s)\n", index[k] + 1, std::strerror(errno));
        return false;
      }
    }
  }
}

// Waits for a line on stdin; false at its end or at the deadline.
bool wait_for_line(Clock::time_point deadline) {
  if (!wait_for(0, POLLIN, deadline)) {
    return false;
  }
  char buffer[64];
  return ::read(0, buffer, sizeof buffer) > 0;
}

int run_idle(const char* host, std::uint16_t port, const std::vector<long>& stages, long seconds) {
  raise_fd_limit();
  sockaddr_in addr = make_addr(host, port);
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::vector<IdleConnection> conns;
  conns.reserve(static_cast<std::size_t>(stages.back()));
  int status = 0;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    if (!grow_idle(conns, static_cast<std::size_t>(stages[s]), addr, deadline)) {
      status = 1;
      break;
    }
    std::printf("ready %ld\n", stages[s]);
    std::fflush(stdout);
    if (!wait_for_line(deadline)) {
      break;
    }
  }
  std::fflush(stdout);
  for (const auto& conn : conns) {
    ::close(conn.fd);
  }
  return status;
}

int usage() {
  std::fprintf(stderr,
               "usage: compare-client serve PORT | dns PORT | short ADDR PORT COUNT SECONDS |"
               " idle ADDR PORT N1 [N2 ...] SECONDS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "serve") {
    return serve_tcp(parse_port(argv[2]));
  }
  if (args.size() == 2 && args[0] == "dns") {
    return serve_dns(parse_port(argv[2]));
  }
  if (args.size() == 5 && args[0] == "short") {
    return run_short(argv[2], parse_port(argv[3]), parse_count(argv[4]), parse_count(argv[5]));
  }
  if (args.size() >= 5 && args[0] == "idle") {
    std::vector<long> stages;
    for (int i = 4; i + 1 < argc; ++i) {
      stages.push_back(parse_count(argv[i]));
    }
    return run_idle(argv[2], parse_port(argv[3]), stages, parse_count(argv[argc - 1]));
  }
  return usage();
}
