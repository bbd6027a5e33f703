// Start-up, the first wait, the frame link's ends and the exit statuses, against the real binary.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "process/child.hpp"
#include "tools/support/frame_record.hpp"
#include "tools/support/sockets.hpp"

namespace tarnel::testing {
namespace {

using namespace std::chrono_literals;
using tools::send_all;

std::vector<std::uint8_t> length_word(std::uint32_t len) {
  const auto header = tools::record_header(len);
  return {header.begin(), header.end()};
}

// Leaves a socket file with nothing listening on it at `path`, as an earlier run may.
bool make_socket_file(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

class Daemon : public ::testing::Test {
 protected:
  std::vector<std::string> args(const std::string& frames_path) {
    return {daemon_path(), "--frames", frames_path, "--streams", dir.file("streams")};
  }
  std::unique_ptr<Child> start(ChildOptions options = {}) {
    auto child = std::make_unique<Child>(args(frames), options);
    return child;
  }
  // Starts the daemon and connects as its frames client.
  int start_and_connect(std::unique_ptr<Child>& child) {
    child = start();
    if (!wait_for_path(frames, true, 10s)) return -1;
    return connect_unix(frames);
  }

  TempDir dir;
  std::string frames = dir.file("frames");
};

TEST_F(Daemon, StdinAtEndOfFileStopsAtOnceAndLeavesTheSocketFile) {
  for (StdinMode mode : {StdinMode::DevNull, StdinMode::Closed}) {
    Child child(args(frames), {.stdin_mode = mode, .max_open_files = {}});
    ASSERT_EQ(child.wait(10s), 0);
    EXPECT_EQ(child.take_stderr(), "");
    struct stat st {};
    ASSERT_EQ(::lstat(frames.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
}

TEST_F(Daemon, AByteOnStdinBeforeAClientStops) {
  auto child = start();
  ASSERT_TRUE(wait_for_path(frames, true, 10s));
  ASSERT_TRUE(child->write_stdin("x"));
  EXPECT_EQ(child->wait(10s), 0);
  EXPECT_EQ(child->take_stderr(), "");
}

TEST_F(Daemon, FramesPathOf108BytesIsRefusedAnd107Binds) {
  const std::string base = dir.path() + "/";
  const std::string long_path = base + std::string(108 - base.size(), 'p');
  ASSERT_EQ(long_path.size(), 108u);
  Child refused(args(long_path));
  ASSERT_EQ(refused.wait(10s), 1);
  EXPECT_EQ(refused.take_stderr(), "tarnel-net: path must be shorter than SUN_LEN\n");

  const std::string fits = long_path.substr(0, 107);
  Child bound(args(fits));
  ASSERT_TRUE(wait_for_path(fits, true, 10s));
  bound.close_stdin();
  EXPECT_EQ(bound.wait(10s), 0);
}

// Only a socket file at the frames path is taken for an earlier run's and replaced; anything else
// there may be the user's and is left alone, so the bind fails.
TEST_F(Daemon, AnEntryOtherThanASocketAtTheFramesPathIsKeptAndGivesTheOsError) {
  const std::string file = dir.file("file");
  std::ofstream(file) << "keep me";
  const std::string socket_file = dir.file("socket");
  ASSERT_TRUE(make_socket_file(socket_file));
  struct Case {
    const char* name;
    std::function<int(const std::string&)> make;
  };
  const std::vector<Case> cases{
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }},
      {"regular file", [](const std::string& p) { return std::ofstream(p) << "keep me" ? 0 : -1; }},
      {"symlink to a file",
       [&](const std::string& p) { return ::symlink(file.c_str(), p.c_str()); }},
      {"symlink to a socket",
       [&](const std::string& p) { return ::symlink(socket_file.c_str(), p.c_str()); }},
      {"dangling symlink",
       [&](const std::string& p) { return ::symlink(dir.file("nowhere").c_str(), p.c_str()); }},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(std::string("frames ") + c.name);
    ASSERT_EQ(c.make(path), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    Child child(args(path));
    ASSERT_EQ(child.wait(10s), 1);
    EXPECT_EQ(child.take_stderr(), "tarnel-net: Address already in use (os error 98)\n");
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
  std::string content;
  std::getline(std::ifstream(dir.file("frames regular file")), content);
  EXPECT_EQ(content, "keep me");
  std::getline(std::ifstream(file), content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(Daemon, ALeftoverSocketFileIsReplacedAndTheSocketFileGoesOnceTheClientConnects) {
  ASSERT_TRUE(make_socket_file(frames));
  auto child = start();
  // Nothing listens on the leftover: a connect succeeds only once the daemon has replaced it (the
  // path is briefly absent in between).
  int client = -1;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (client < 0 && std::chrono::steady_clock::now() < deadline) {
    client = connect_unix(frames);
    if (client < 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(client, 0);
  EXPECT_TRUE(wait_for_path(frames, false, 10s));
  // No file is left, so no second client can find the daemon.
  EXPECT_EQ(connect_unix(frames), -1);
  child->close_stdin();
  EXPECT_EQ(child->wait(10s), 0);
  ::close(client);
}

TEST_F(Daemon, LinkEndsStopNormally) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<std::uint8_t> cut_frame = length_word(100);
  cut_frame.resize(4 + 50, 0xAB);
  const std::vector<Case> cases{
      {"close at once", {}},
      {"length 0", length_word(0)},
      {"length 65537", length_word(65537)},
      {"length FFFFFFFF", length_word(0xFFFFFFFF)},
      {"end of file inside a frame", cut_frame},
      {"end of file inside the length word", {0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Child> child;
    const int client = start_and_connect(child);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_all(client, c.bytes));
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(child->wait(10s), 0);
    EXPECT_EQ(child->take_stderr(), "");
    // The daemon shut its write side down: the client reads end of file.
    char byte = 0;
    EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
    ::close(client);
  }
}

TEST_F(Daemon, AFrameOf65536BytesIsAccepted) {
  std::unique_ptr<Child> child;
  const int client = start_and_connect(child);
  ASSERT_GE(client, 0);
  std::vector<std::uint8_t> record = length_word(65536);
  record.resize(4 + 65536, 0);
  ASSERT_TRUE(send_all(client, record));
  // A record of a refused length would end the link at once; this one leaves it open.
  EXPECT_FALSE(child->wait(300ms));
  child->close_stdin();
  EXPECT_EQ(child->wait(10s), 0);
  ::close(client);
}

TEST_F(Daemon, ClosingStdinAfterTheClientConnectedStops) {
  std::unique_ptr<Child> child;
  const int client = start_and_connect(child);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(wait_for_path(frames, false, 10s));
  ASSERT_TRUE(child->write_stdin(std::string(100000, 'z')));  // read and thrown away
  EXPECT_FALSE(child->wait(100ms));
  child->close_stdin();
  EXPECT_EQ(child->wait(10s), 0);
  char byte = 0;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0);
  ::close(client);
}

// The frames connection ends while standard input stays open and silent: the read blocked on
// standard input does not hold the exit.
TEST_F(Daemon, ExitDoesNotWaitForABlockedStdinRead) {
  std::unique_ptr<Child> child;
  const int client = start_and_connect(child);
  ASSERT_GE(client, 0);
  ::close(client);
  EXPECT_EQ(child->wait(10s), 0);
}

TEST_F(Daemon, TooFewDescriptorsForTheRuntime) {
#ifdef TARNEL_SANITIZED
  // The sanitizers need descriptors of their own, and Asio's clean-up after its reactor failed to
  // build trips the vptr check: the report is tested in the plain build.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  // Enough for the dynamic loader, too few for the reactor's descriptors. The command line is
  // wrong too: it is never looked at.
  Child child({daemon_path(), "--bogus"}, {.stdin_mode = StdinMode::Pipe, .max_open_files = 4});
  ASSERT_EQ(child.wait(10s), 101);
  const std::string err = child.take_stderr();
  EXPECT_EQ(err.rfind("Failed building the Runtime: ", 0), 0u) << err;
  EXPECT_NE(err.find("(os error 24)"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarnel::testing

namespace tarnel::testing {
namespace {

using namespace std::chrono_literals;

// An ARP request from 10.211.0.2 (02:00:00:00:00:02) for `target`.
std::vector<std::uint8_t> arp_request(std::array<std::uint8_t, 4> target) {
  std::array<std::uint8_t, 42> f{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0,   0, 0, 0,
                                 0x02, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6,   4, 0, 1,
                                 0x02, 0,    0,    0,    0,    0x02, 10,   211, 0, 2};
  std::copy(target.begin(), target.end(), f.begin() + 38);
  return {f.begin(), f.end()};
}

using tools::frame_record;
using tools::read_record;

TEST_F(Daemon, AnArpRequestAfterAFrameOf65536BytesIsAnswered) {
  std::unique_ptr<Child> child;
  const int client = start_and_connect(child);
  ASSERT_GE(client, 0);
  std::vector<std::uint8_t> big = frame_record(std::vector<std::uint8_t>(65536, 0));
  const auto arp = frame_record(arp_request({8, 8, 8, 8}));
  big.insert(big.end(), arp.begin(), arp.end());
  ASSERT_TRUE(send_all(client, big));
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto reply = read_record(client);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->size(), 42u);
  const std::vector<std::uint8_t> gateway_mac{0x02, 0x74, 0x61, 0x72, 0x6e, 0x01};
  EXPECT_TRUE(std::equal(gateway_mac.begin(), gateway_mac.end(), reply->begin() + 22));
  EXPECT_TRUE(std::equal(reply->begin() + 28, reply->begin() + 32,
                         std::vector<std::uint8_t>{8, 8, 8, 8}.begin()));
  child->close_stdin();
  EXPECT_EQ(child->wait(10s), 0);
  ::close(client);
}

// The client goes away while the daemon has frames for it: the write fails (SIGPIPE is ignored)
// and the daemon stops with status 1 and the error's line.
TEST_F(Daemon, AWriteToAClientThatHasGoneEndsWithStatusOne) {
  std::unique_ptr<Child> child;
  const int client = start_and_connect(child);
  ASSERT_GE(client, 0);
  // More replies than the connection holds while the client reads none: the daemon's flush is
  // waiting for room when the client goes.
  std::vector<std::uint8_t> many;
  const auto arp = frame_record(arp_request({10, 211, 0, 1}));
  for (int i = 0; i < 20000; ++i) many.insert(many.end(), arp.begin(), arp.end());
  std::thread writer([&] { send_all(client, many); });
  std::this_thread::sleep_for(300ms);
  ::shutdown(client, SHUT_RDWR);
  writer.join();
  ::close(client);
  ASSERT_EQ(child->wait(10s), 1);
  const std::string err = child->take_stderr();
  EXPECT_TRUE(err == "tarnel-net: Broken pipe (os error 32)\n" ||
              err == "tarnel-net: Connection reset by peer (os error 104)\n")
      << err;
}

// A parent may leave its end of the pipe non-blocking for the daemon: a read of standard input
// that finds nothing yet waits, before the client and after it, and only end of file stops.
TEST_F(Daemon, ANonBlockingStdinPipeKeepsTheDaemonRunningUntilItCloses) {
  Child child(args(frames),
              {.stdin_mode = StdinMode::Pipe, .max_open_files = {}, .nonblocking_stdin = true});
  ASSERT_TRUE(wait_for_path(frames, true, 10s));
  const int client = connect_unix(frames);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(send_all(client, frame_record(arp_request({10, 211, 0, 1}))));
  timeval tv{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto reply = read_record(client);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 42u);
  EXPECT_FALSE(child.wait(300ms));
  ASSERT_TRUE(child.write_stdin("ignored"));
  EXPECT_FALSE(child.wait(100ms));
  child.close_stdin();
  EXPECT_EQ(child.wait(10s), 0);
  EXPECT_EQ(child.take_stderr(), "");
  ::close(client);
}

}  // namespace
}  // namespace tarnel::testing
