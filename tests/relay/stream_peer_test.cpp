// The stream-peer tool as a child process, with a relay as its client: each mode as the daemon
// would meet it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relay/stream_header.hpp"
#include "relay/support/relay_harness.hpp"

namespace tarnel::relay::testing {
namespace {

const Bytes header_line = build_stream_header(FlowKey{{10, 211, 0, 2}, 60000, {10, 212, 0, 9}, 80},
                                              std::string("example.com"));

// Waits, by inotify and for at most about ten seconds, until `name` appears in `dir`.
bool wait_for_file(const std::string& dir, const std::string& name, pid_t child) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  bool found = false;
  for (int round = 0; round < 100 && !found; ++round) {
    found = std::filesystem::exists(dir + "/" + name);
    if (found || waitpid(child, nullptr, WNOHANG) != 0) break;
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
    char events[4096];
    while (read(fd, events, sizeof events) > 0) {
    }
  }
  close(fd);
  return found;
}

class StreamPeerProcess {
 public:
  StreamPeerProcess(const SocketDir& dir, const std::vector<std::string>& mode)
      : path_(dir.path("streams")), log_(dir.path("peer.log")) {
    std::vector<std::string> args = {TARNEL_STREAM_PEER, "--listen", path_, "--log", log_,
                                     "--digest",         "--mode"};
    args.insert(args.end(), mode.begin(), mode.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    ready_ = pid_ > 0 && wait_for_file(dir.path(""), "streams", pid_);
  }
  ~StreamPeerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  StreamPeerProcess(const StreamPeerProcess&) = delete;
  StreamPeerProcess& operator=(const StreamPeerProcess&) = delete;

  bool ready() const { return ready_; }
  const std::string& path() const { return path_; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string path_;
  std::string log_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Sends the chunks as the guest's bytes, ends the guest's side and returns every event.
runtime::Task<void> exchange(std::string path, std::vector<Bytes> chunks,
                             std::vector<RelayEvent>& events) {
  StartedRelay relay = start_relay(std::move(path), header_line);
  for (const auto& chunk : chunks) CO_ASSERT(queue_chunk(relay.to_stream, chunk));
  { auto gone = std::move(relay.to_stream); }
  events = co_await collect_events(relay.events);
}

std::vector<RelayEvent> run_exchange(const StreamPeerProcess& peer, std::vector<Bytes> chunks) {
  std::vector<RelayEvent> events;
  run_on_runtime(exchange(peer.path(), std::move(chunks), events));
  return events;
}

std::string last_event(const std::vector<RelayEvent>& events) {
  return events.empty() ? "none" : describe(events.back());
}

TEST(StreamPeer, EchoSendsTheGuestBytesBackAndLogsTheHeaderLine) {
  SocketDir dir;
  StreamPeerProcess peer(dir, {"echo"});
  ASSERT_TRUE(peer.ready());
  const std::vector<Bytes> chunks = {pattern(65536, 1), pattern(1000, 2)};
  const auto events = run_exchange(peer, chunks);
  EXPECT_EQ(data_of(events), concat(chunks));
  EXPECT_EQ(last_event(events), "Eof");
  EXPECT_EQ(peer.log(), text_of(header_line));
}

TEST(StreamPeer, SourceSendsItsPatternThenEnds) {
  SocketDir dir;
  StreamPeerProcess peer(dir, {"source", "200000"});
  ASSERT_TRUE(peer.ready());
  const auto events = run_exchange(peer, {});
  Bytes expected(200000);
  for (std::size_t i = 0; i < expected.size(); ++i)
    expected[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(data_of(events), expected);
  EXPECT_EQ(last_event(events), "Eof");
}

TEST(StreamPeer, SinkLogsByteCountAndDigest) {
  struct Case {
    std::vector<Bytes> chunks;
    const char* digest;
  };
  // A million "a" in chunks that fit the to-stream channel together.
  std::vector<Bytes> million(15, Bytes(65536, 'a'));
  million.push_back(Bytes(1000000 - 15 * 65536, 'a'));
  const Case cases[] = {
      {{text_bytes("a"), text_bytes("bc")},
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const auto& c : cases) {
    SocketDir dir;
    StreamPeerProcess peer(dir, {"sink"});
    ASSERT_TRUE(peer.ready());
    const auto events = run_exchange(peer, c.chunks);
    EXPECT_EQ(describe(events), std::vector<std::string>{"Eof"});
    EXPECT_EQ(peer.log(), text_of(header_line) + "sink src=10.211.0.2:60000 bytes=" +
                              std::to_string(concat(c.chunks).size()) + " sha256=" + c.digest +
                              "\n");
  }
}

TEST(StreamPeer, HttpNamesBothHostNames) {
  SocketDir dir;
  StreamPeerProcess peer(dir, {"http"});
  ASSERT_TRUE(peer.ready());
  const auto events =
      run_exchange(peer, {text_bytes("GET / HTTP/1.1\r\nUser-Agent: t\r\nhost: www.test\r\n\r\n")});
  const std::string reply = text_of(data_of(events));
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("host: example.com"), std::string::npos) << reply;
  EXPECT_NE(reply.find("Host header: www.test"), std::string::npos) << reply;
  EXPECT_EQ(last_event(events), "Eof");
}

TEST(StreamPeer, RefusingModesMakeTheRelayFail) {
  for (const char* mode : {"refuse", "close-before-ack"}) {
    SCOPED_TRACE(mode);
    SocketDir dir;
    StreamPeerProcess peer(dir, {mode});
    ASSERT_TRUE(peer.ready());
    const auto events = run_exchange(peer, {text_bytes("never answered")});
    EXPECT_EQ(describe(events), std::vector<std::string>{"Failed"});
    EXPECT_EQ(peer.log(), std::string(mode) == "refuse" ? "" : text_of(header_line));
  }
}

// A stream straight to the peer's socket, without a relay, whose reads give up after ten seconds.
int connect_stream(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Streams that all stay open at once, more of them than threads wait for streams between
// uses: every one is served at the same time, in a first wave and in a second one that comes
// after the threads of the first have become free.
TEST(StreamPeer, EchoServesManyStreamsOpenAtOnceWaveAfterWave) {
  SocketDir dir;
  StreamPeerProcess peer(dir, {"echo"});
  ASSERT_TRUE(peer.ready());
  constexpr int streams = 150;
  std::string expected_log;
  for (int wave = 0; wave < 2; ++wave) {
    SCOPED_TRACE("wave " + std::to_string(wave));
    std::vector<int> fds;
    for (int i = 0; i < streams; ++i) {
      const int fd = connect_stream(peer.path());
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
      ASSERT_EQ(send(fd, header_line.data(), header_line.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(header_line.size()));
      expected_log += text_of(header_line);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      std::uint8_t ack = 0;
      ASSERT_EQ(recv(fds[i], &ack, 1, MSG_WAITALL), 1) << "no ack on stream " << i;
      EXPECT_EQ(ack, 1);
      const std::uint8_t byte = static_cast<std::uint8_t>(i);
      ASSERT_EQ(send(fds[i], &byte, 1, MSG_NOSIGNAL), 1);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      std::uint8_t back = 0;
      ASSERT_EQ(recv(fds[i], &back, 1, MSG_WAITALL), 1) << "no echo on stream " << i;
      EXPECT_EQ(back, static_cast<std::uint8_t>(i));
      shutdown(fds[i], SHUT_WR);
      EXPECT_EQ(recv(fds[i], &back, 1, 0), 0);
      close(fds[i]);
    }
  }
  EXPECT_EQ(peer.log(), expected_log);
}

// A TCP server on 127.0.0.1 that answers one connection with its request reversed.
class ReversingServer {
 public:
  ReversingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([fd = fd_] { serve_one(fd); });
  }
  ~ReversingServer() {
    thread_.join();
    close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static void serve_one(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buf[4096];
    for (int reads = 0; reads < 10000; ++reads) {
      pollfd q{fd, POLLIN, 0};
      if (poll(&q, 1, 10000) != 1) break;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string reply(got.rbegin(), got.rend());
    (void)!write(fd, reply.data(), reply.size());
    close(fd);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(StreamPeer, ForwardCarriesBothDirectionsWithHalfClose) {
  ReversingServer server;
  SocketDir dir;
  StreamPeerProcess peer(dir, {"forward", std::to_string(server.port())});
  ASSERT_TRUE(peer.ready());
  const auto events = run_exchange(peer, {text_bytes("hello "), text_bytes("world")});
  EXPECT_EQ(text_of(data_of(events)), "dlrow olleh");
  EXPECT_EQ(last_event(events), "Eof");
}

}  // namespace
}  // namespace tarnel::relay::testing
