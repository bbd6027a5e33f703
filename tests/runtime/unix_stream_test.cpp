#include "runtime/unix_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/wait_any.hpp"
#include "support.hpp"

namespace tarnel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::settle;

// A fresh directory for socket files, removed with what is left in it.
class SocketDir {
 public:
  SocketDir() {
    char pattern[] = "/tmp/tarnel-rt-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made != nullptr ? made : "/tmp";
  }
  ~SocketDir() {
    for (const auto& name : made_) ::unlink(name.c_str());
    ::rmdir(path_.c_str());
  }
  std::string file(const std::string& name) {
    made_.push_back(path_ + "/" + name);
    return made_.back();
  }
  // A path of exactly `len` bytes inside the directory.
  std::string file_of_length(std::size_t len) {
    const std::size_t prefix = path_.size() + 1;
    return file(std::string(len - prefix, 'p'));
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> made_;
};

// The lowest free descriptor number: unchanged if an operation made (or leaked) no descriptor.
int lowest_free_fd() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

// "ok" for a success, else the error's text.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

template <class T>
int os_code(const Result<T>& r) {
  return r ? 0 : r.error().os_code();
}

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

struct Pair {
  UnixStream client;
  UnixStream server;
};

// A connected pair through a listener at `path`.
Task<Result<Pair>> connected_pair(const std::string& path) {
  auto listener = UnixListener::bind(path);
  if (!listener) co_return listener.error();
  auto client = co_await UnixStream::connect(listener.value().local_path());
  if (!client) co_return client.error();
  auto server = co_await listener.value().accept();
  if (!server) co_return server.error();
  co_return Pair{std::move(client).value(), std::move(server).value()};
}

Task<std::string> read_to_end(ReadHalf& half) {
  std::string out;
  std::vector<std::uint8_t> buffer(4096);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await half.read(buffer);
    EXPECT_TRUE(n.ok()) << (n ? "" : n.error().text());
    if (!n || n.value() == 0) break;
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }
  co_return out;
}

TEST(Error, TextOfOsErrorsAndMessages) {
  EXPECT_EQ(os_error_text(32), "Broken pipe (os error 32)");
  EXPECT_EQ(Error::os(2).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::os(2).os_code(), 2);
  EXPECT_EQ(Error::message("write zero").text(), "write zero");
  EXPECT_EQ(Error::message("write zero").os_code(), 0);
  EXPECT_EQ(Error::write_zero().text(), "write zero");
  EXPECT_EQ(Error::write_zero().os_code(), 0);
  EXPECT_TRUE(Error::write_zero().is_write_zero());
  EXPECT_FALSE(Error::message("write zero").is_write_zero());
  EXPECT_FALSE(Error::os(32).is_write_zero());
  Result<int> good = 3;
  Result<int> bad = Error::os(11);
  EXPECT_TRUE(good && good.value() == 3);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Resource temporarily unavailable (os error 11)");
  Result<void> fine;
  EXPECT_TRUE(fine.ok());
}

TEST(UnixListener, PathLengthLimit) {
  SocketDir dir;
  const std::string too_long = dir.file_of_length(108);
  const std::string longest = dir.file_of_length(107);
  run([&]() -> Task<void> {
    const int free_fd = lowest_free_fd();
    auto refused = UnixListener::bind(too_long);
    EXPECT_EQ(outcome(refused), "path must be shorter than SUN_LEN");
    auto refused_connect = co_await UnixStream::connect(too_long);
    EXPECT_EQ(outcome(refused_connect), "path must be shorter than SUN_LEN");
    EXPECT_EQ(lowest_free_fd(), free_fd);  // no socket was made

    auto listener = UnixListener::bind(longest);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().text());
    if (!listener) co_return;
    EXPECT_EQ(listener.value().local_path(), longest);
    auto client = co_await UnixStream::connect(longest);
    EXPECT_TRUE(client);
    auto server = co_await listener.value().accept();
    EXPECT_TRUE(server);
  });
}

TEST(UnixListener, BindErrorsAreOsErrors) {
  SocketDir dir;
  const std::string path = dir.file("taken");
  run([&]() -> Task<void> {
    auto first = UnixListener::bind(path);
    EXPECT_TRUE(first);
    auto second = UnixListener::bind(path);
    EXPECT_EQ(os_code(second), EADDRINUSE);
    auto missing_dir = UnixListener::bind(dir.path() + "/no/such/dir");
    EXPECT_EQ(os_code(missing_dir), ENOENT);
    co_return;
  });
}

TEST(UnixListener, EmptyPathAutobindsAnAbstractAddress) {
  run([&]() -> Task<void> {
    auto listener = UnixListener::bind("");
    EXPECT_TRUE(listener);
    if (!listener) co_return;
    const std::string name = listener.value().local_path();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.empty() ? 'x' : name[0], '\0');
    auto client = co_await UnixStream::connect(name);
    EXPECT_TRUE(client) << (client ? "" : client.error().text());
  });
}

TEST(UnixListener, IsAWaitAnySourceReadyOnlyWithAPendingClient) {
  run([&]() -> Task<void> {
    auto listener = UnixListener::bind("");
    if (!listener) co_return;
    auto& l = listener.value();
    EXPECT_FALSE(l.is_ready());
    auto none = l.try_accept();
    EXPECT_TRUE(none && !none.value().has_value());
    auto connector = spawn([](std::string name) -> Task<void> {
      auto c = co_await UnixStream::connect(name);
      EXPECT_TRUE(c);
      co_await yield_now();
    }(l.local_path()));
    Timer far = Timer::after(1h);
    EXPECT_EQ(co_await wait_any(far, l), 1u);
    auto accepted = l.try_accept();
    EXPECT_TRUE(accepted && accepted.value().has_value());
    co_await connector.join();
  });
}

TEST(UnixStream, ConnectToMissingPathFailsWithEnoent) {
  SocketDir dir;
  run([&]() -> Task<void> {
    const int free_fd = lowest_free_fd();
    auto client = co_await UnixStream::connect(dir.path() + "/absent");
    EXPECT_EQ(outcome(client), "No such file or directory (os error 2)");
    EXPECT_EQ(lowest_free_fd(), free_fd);  // the socket was closed
  });
}

// A listener whose backlog is full refuses a non-blocking connect with EAGAIN at once; the
// connect does not wait and leaves no socket behind.
TEST(UnixStream, FullBacklogFailsAtOnceWithEagain) {
  const int raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof(sa_family_t)), 0);
  ASSERT_EQ(::listen(raw, 0), 0);
  socklen_t len = sizeof address;
  ASSERT_EQ(::getsockname(raw, reinterpret_cast<sockaddr*>(&address), &len), 0);
  const std::string name(address.sun_path, len - offsetof(sockaddr_un, sun_path));
  run([&]() -> Task<void> {
    std::vector<UnixStream> queued;
    int free_fd = -1;
    std::string last = "ok";
    for (int i = 0; i < 64 && last == "ok"; ++i) {
      free_fd = lowest_free_fd();
      auto client = co_await UnixStream::connect(name);
      last = outcome(client);
      if (client) queued.push_back(std::move(client).value());
    }
    EXPECT_FALSE(queued.empty());
    EXPECT_EQ(last, "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(lowest_free_fd(), free_fd);
  });
  ::close(raw);
}

TEST(UnixStream, BytesFlowBothWays) {
  run([&]() -> Task<void> {
    auto pair = co_await connected_pair("");
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    auto [client_read, client_write] = std::move(pair.value().client).split();
    auto [server_read, server_write] = std::move(pair.value().server).split();
    auto hello = bytes_of("hello");
    EXPECT_TRUE(co_await client_write.write_all(hello));
    std::vector<std::uint8_t> buffer(16);
    auto n = co_await server_read.read(buffer);
    EXPECT_TRUE(n && n.value() == 5);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "hello");
    auto written = co_await server_write.write(bytes_of("back"));
    EXPECT_TRUE(written && written.value() == 4);
    n = co_await client_read.read(buffer);
    EXPECT_TRUE(n && n.value() == 4);
  });
}

// More than the socket buffers hold: write_all must wait for room while the reader drains.
TEST(UnixStream, WriteAllWaitsForRoom) {
  std::string sent(4 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string received;
  run([&]() -> Task<void> {
    auto pair = co_await connected_pair("");
    if (!pair) co_return;
    auto [client_read, client_write] = std::move(pair.value().client).split();
    auto [server_read, server_write] = std::move(pair.value().server).split();
    auto reader = spawn([](ReadHalf half, std::string& out) -> Task<void> {
      out = co_await read_to_end(half);
    }(std::move(server_read), received));
    auto bytes = bytes_of(sent);
    EXPECT_TRUE(co_await client_write.write_all(bytes));
    { auto drop = std::move(client_write); }
    co_await reader.join();
  });
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST(UnixStream, DroppingWriteHalfGivesPeerEofWhileReadingGoesOn) {
  run([&]() -> Task<void> {
    auto pair = co_await connected_pair("");
    if (!pair) co_return;
    auto [client_read, client_write] = std::move(pair.value().client).split();
    auto [server_read, server_write] = std::move(pair.value().server).split();
    EXPECT_TRUE(co_await client_write.write_all(bytes_of("last words")));
    { auto drop = std::move(client_write); }
    EXPECT_EQ(co_await read_to_end(server_read), "last words");
    EXPECT_TRUE(co_await server_write.write_all(bytes_of("still heard")));
    { auto drop = std::move(server_write); }
    EXPECT_EQ(co_await read_to_end(client_read), "still heard");
  });
}

TEST(UnixStream, ExplicitShutdownHalfCloses) {
  run([&]() -> Task<void> {
    auto pair = co_await connected_pair("");
    if (!pair) co_return;
    auto [client_read, client_write] = std::move(pair.value().client).split();
    auto [server_read, server_write] = std::move(pair.value().server).split();
    EXPECT_TRUE(client_write.shutdown());
    EXPECT_EQ(co_await read_to_end(server_read), "");
    auto late = co_await client_write.write(bytes_of("x"));
    EXPECT_EQ(os_code(late), EPIPE);
  });
}

// Dropping only the read half keeps the connection (its write half still delivers); dropping both
// closes it: the peer's next write fails with EPIPE as an error value, not a SIGPIPE (after a mere
// shutdown of the write side it would succeed).
TEST(UnixStream, SocketClosesWhenBothHalvesAreGone) {
  run([&]() -> Task<void> {
    auto pair = co_await connected_pair("");
    if (!pair) co_return;
    auto [client_read, client_write] = std::move(pair.value().client).split();
    auto [server_read, server_write] = std::move(pair.value().server).split();
    { auto drop = std::move(client_read); }
    EXPECT_TRUE(co_await client_write.write_all(bytes_of("still open")));
    std::vector<std::uint8_t> buffer(32);
    auto n = co_await server_read.read(buffer);
    EXPECT_TRUE(n && n.value() == 10);
    { auto drop = std::move(client_write); }
    EXPECT_EQ(co_await read_to_end(server_read), "");
    auto failed = co_await server_write.write_all(bytes_of("anyone?"));
    EXPECT_EQ(outcome(failed), "Broken pipe (os error 32)");
  });
}

TEST(UnixStream, AbortedReaderLeavesTheHalfUsable) {
  run([&]() -> Task<void> {
    auto pair = co_await connected_pair("");
    if (!pair) co_return;
    auto [client_read, client_write] = std::move(pair.value().client).split();
    auto [server_read, server_write] = std::move(pair.value().server).split();
    auto doomed = spawn([](ReadHalf& half) -> Task<void> {
      std::vector<std::uint8_t> buffer(8);
      (void)co_await half.read(buffer);
      ADD_FAILURE() << "aborted reader resumed";
    }(server_read));
    co_await settle();
    doomed.abort();
    co_await doomed.join();
    EXPECT_TRUE(co_await client_write.write_all(bytes_of("ok")));
    co_await settle();
    std::vector<std::uint8_t> buffer(8);
    auto n = co_await server_read.read(buffer);
    EXPECT_TRUE(n && n.value() == 2);
  });
}

TEST(UnixStream, FromFdAdoptsAConnectedSocket) {
  run([&]() -> Task<void> {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto a = UnixStream::from_fd(fds[0]);
    auto b = UnixStream::from_fd(fds[1]);
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_NE(::fcntl(a.value().native_handle(), F_GETFL) & O_NONBLOCK, 0);
    auto [a_read, a_write] = std::move(a).value().split();
    auto [b_read, b_write] = std::move(b).value().split();
    EXPECT_TRUE(co_await a_write.write_all(bytes_of("pair")));
    { auto drop = std::move(a_write); }
    EXPECT_EQ(co_await read_to_end(b_read), "pair");
    auto bad = UnixStream::from_fd(-1);
    EXPECT_FALSE(bad);
  });
}

// Each read and each wait for room begins with EAGAIN, so every byte here is delivered by the
// readiness that comes after a wait was queued; a wait that missed one would stall the exchange.
TEST(UnixStream, EveryWaitSeesReadinessThatComesAfterItsEagain) {
  run([&]() -> Task<void> {
    auto pair = co_await connected_pair("");
    if (!pair) co_return;
    auto [client_read, client_write] = std::move(pair.value().client).split();
    auto [server_read, server_write] = std::move(pair.value().server).split();
    constexpr int rounds = 2000;
    auto echo = spawn([](ReadHalf& in, WriteHalf& out) -> Task<void> {
      std::vector<std::uint8_t> buffer(16);
      for (;;) {
        auto n = co_await in.read(buffer);
        if (!n || n.value() == 0) co_return;
        if (!co_await out.write_all(std::span(buffer).first(n.value()))) co_return;
      }
    }(server_read, server_write));
    std::vector<std::uint8_t> byte(1);
    int answered = 0;
    for (int i = 0; i < rounds; ++i) {
      byte[0] = static_cast<std::uint8_t>(i);
      if (!co_await client_write.write_all(byte)) break;
      auto n = co_await client_read.read(byte);
      if (!n || n.value() != 1 || byte[0] != static_cast<std::uint8_t>(i)) break;
      ++answered;
    }
    EXPECT_EQ(answered, rounds);
    // A writer waiting for room: the reader drains what fills the buffer, in pieces.
    const std::vector<std::uint8_t> big(4 << 20, 0x5a);
    auto drained = spawn([](ReadHalf& in, std::size_t want) -> Task<void> {
      std::vector<std::uint8_t> buffer(100000);
      std::size_t got = 0;
      while (got < want) {
        co_await yield_now();
        auto n = co_await in.read(buffer);
        if (!n || n.value() == 0) break;
        got += n.value();
      }
      EXPECT_EQ(got, want);
    }(server_read, big.size()));
    echo.abort();
    co_await echo.join();
    EXPECT_TRUE(co_await client_write.write_all(big));
    co_await drained.join();
  });
}

// Seeded schedules of readers parked on a socket: some are aborted, some sockets close with a
// wait still queued, some get bytes. Nothing may touch a released frame or socket (sanitizer
// builds), bytes left by an aborted reader stay for the next one, and a live reader gets them.
TEST(UnixStream, AbortsAndClosesWithQueuedWaitsKeepEveryByteForTheNextReader) {
  run([&]() -> Task<void> {
    for (std::uint32_t seed = 1; seed <= 300; ++seed) {
      std::minstd_rand rng(seed);
      auto pair = co_await connected_pair("");
      if (!pair) co_return;
      auto [client_read, client_write] = std::move(pair.value().client).split();
      auto [server_read, server_write] = std::move(pair.value().server).split();
      std::size_t received = 0;
      auto reader = [](ReadHalf& half, std::size_t* got) -> Task<void> {
        std::vector<std::uint8_t> buffer(64);
        auto n = co_await half.read(buffer);
        if (n) *got += n.value();
      };
      auto first = spawn(reader(server_read, &received));
      if (rng() % 2 == 0) co_await settle(static_cast<int>(rng() % 4));
      const bool abort_first = rng() % 2 == 0;
      if (abort_first) {
        first.abort();
        if (rng() % 2 == 0) co_await first.join();
      }
      switch (rng() % 3) {
        case 0: {  // the socket goes with the reader's wait queued, once its frame is gone
          if (!abort_first) first.abort();
          { auto gone_read = std::move(server_read); }
          { auto gone_write = std::move(server_write); }
          co_await settle(static_cast<int>(rng() % 3));
          co_await first.join();
          break;
        }
        default: {
          EXPECT_TRUE(co_await client_write.write_all(bytes_of("seven b")));
          if (abort_first) {
            co_await first.join();
            auto second = spawn(reader(server_read, &received));
            co_await second.join();
          } else {
            co_await first.join();
          }
          EXPECT_EQ(received, 7u) << "seed " << seed;
        }
      }
    }
  });
}

}  // namespace
}  // namespace tarnel::runtime
