#include "runtime/stdin.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/wait_any.hpp"
#include "support.hpp"

extern char** environ;

namespace tarnel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (fds[0] >= 0) ::close(std::exchange(fds[0], -1));
  }
  void close_write() {
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  }
  void write(const std::string& s) const {
    EXPECT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int fds[2] = {-1, -1};
};

std::string outcome(const Result<std::size_t>& r) {
  return r ? std::to_string(r.value()) : r.error().text();
}

TEST(StdinReader, ReadsBytesThenEndOfFile) {
  Pipe pipe;
  run([&]() -> Task<void> {
    StdinReader reader(4, pipe.fds[0]);
    pipe.write("abcdefghij");
    std::string got;
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 3; ++i) {
      auto n = co_await reader.read();
      EXPECT_TRUE(n);
      if (!n) co_return;
      sizes.push_back(n.value());
      got.append(reader.last_bytes().begin(), reader.last_bytes().end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_EQ(got, "abcdefghij");
    pipe.close_write();
    EXPECT_EQ(outcome(co_await reader.read()), "0");
  });
}

TEST(StdinReader, BadDescriptorReadsAsEndOfFileOtherErrorsAreErrors) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  run([&]() -> Task<void> {
    StdinReader closed(8, -1);
    EXPECT_EQ(outcome(co_await closed.read()), "0");
    StdinReader directory(8, dir);
    EXPECT_EQ(outcome(co_await directory.read()), "Is a directory (os error 21)");
  });
  ::close(dir);
}

TEST(StdinReader, IsAWaitAnySource) {
  Pipe pipe;
  run([&]() -> Task<void> {
    StdinReader reader(8, pipe.fds[0]);
    EXPECT_FALSE(reader.is_ready());
    EXPECT_EQ(reader.take().error().os_code(), EAGAIN);
    Timer soon = Timer::after(5ms);
    EXPECT_EQ(co_await wait_any(reader, soon), 1u);  // waiting started a read; nothing came yet
    pipe.write("xy");
    Timer far = Timer::after(1h);
    EXPECT_EQ(co_await wait_any(far, reader), 1u);
    EXPECT_EQ(outcome(reader.take()), "2");
    EXPECT_FALSE(reader.is_ready());
  });
}

// A parent may hand over a non-blocking descriptor: a read that finds nothing yet waits for bytes
// instead of ending with EAGAIN, and end of file still reads as 0.
TEST(StdinReader, NonBlockingDescriptorWaitsForBytes) {
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.fds[0], F_SETFL, O_NONBLOCK), 0);
  run([&]() -> Task<void> {
    StdinReader reader(8, pipe.fds[0]);
    Timer soon = Timer::after(50ms);
    EXPECT_EQ(co_await wait_any(reader, soon), 1u);  // still waiting, not failed
    pipe.write("ab");
    EXPECT_EQ(outcome(co_await reader.read()), "2");
    Timer again = Timer::after(50ms);
    EXPECT_EQ(co_await wait_any(reader, again), 1u);
    pipe.close_write();
    EXPECT_EQ(outcome(co_await reader.read()), "0");
  });
}

// A read still blocked when its reader, and then the runtime, are destroyed completes later on its
// thread and posts into the shut-down io_context; nothing of the runtime may be touched.
TEST(StdinReader, ReadInProgressOutlivesReaderAndRuntime) {
  Pipe pipe;
  std::weak_ptr<asio::io_context> io;
  {
    Runtime runtime;
    io = runtime.shared_io();
    runtime.block_on([&]() -> Task<void> {
      {
        StdinReader dropped(8, pipe.fds[0]);
        dropped.start();
      }
      StdinReader pending(8, pipe.fds[0]);
      pending.start();
      pipe.write("1");  // completes one of the two reads while the runtime runs
      co_await Timer::after(20ms).wait();
    }());
  }
  pipe.close_write();  // ends the other read after the runtime is gone
  // That thread holds the last reference to the io_context; wait (bounded) until it lets go.
  for (int i = 0; i < 500 && !io.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(io.expired());
}

struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;
};

// Starts the helper with `stdin_fd` as its standard input and a pipe as its standard output.
Child start_child(const char* mode, int stdin_fd) {
  Pipe out;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  std::string path = TARNEL_STDIN_CHILD;
  char* argv[] = {path.data(), const_cast<char*>(mode), nullptr};
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  child.stdout_fd = std::exchange(out.fds[0], -1);
  return child;
}

// The child's exit status, or -1 if it has not exited within `limit` (it is then killed).
int wait_exit(const Child& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (int i = 0; i < 100000; ++i) {
    const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(2ms);
  }
  ::kill(child.pid, SIGKILL);
  ::waitpid(child.pid, &status, 0);
  return -1;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (int i = 0; i < 1000; ++i) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(StdinProcess, ReadsStandardInputToEndOfFile) {
  Pipe in;
  const Child child = start_child("count", in.fds[0]);
  in.close_read();
  const std::string chunk(4096, 'z');
  for (int i = 0; i < 256; ++i) in.write(chunk);
  in.close_write();
  EXPECT_EQ(wait_exit(child, 10s), 0);
  EXPECT_EQ(read_all(child.stdout_fd), "1048576\n");
}

TEST(StdinProcess, DevNullIsEndOfFileAtOnce) {
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const Child child = start_child("count", null_fd);
  ::close(null_fd);
  EXPECT_EQ(wait_exit(child, 10s), 0);
  EXPECT_EQ(read_all(child.stdout_fd), "0\n");
}

// Standard input is a pipe nobody writes to and we keep open: the child's blocked reads must not
// keep it from exiting.
TEST(StdinProcess, BlockedReadsDoNotDelayExit) {
  Pipe in;
  const Child child = start_child("abandon", in.fds[0]);
  EXPECT_EQ(wait_exit(child, 5s), 0);
  ::close(child.stdout_fd);
}

}  // namespace
}  // namespace tarnel::runtime
