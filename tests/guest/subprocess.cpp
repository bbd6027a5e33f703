#include "guest/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace tarnel::guest {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Millis reap_step{2};

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

[[noreturn]] void exec_child(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  ::setpgid(0, 0);
  ::dup2(in_fd, 0);
  ::dup2(out_fd, 1);
  ::dup2(out_fd, 2);
  ::signal(SIGPIPE, SIG_DFL);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

// Forks and execs with the given stdin and output descriptors; the caller closes its copies.
pid_t fork_exec(const std::vector<std::string>& argv, int in_fd, int out_fd) {
  pid_t pid = ::fork();
  if (pid == 0) exec_child(argv, in_fd, out_fd);
  if (pid > 0) ::setpgid(pid, pid);  // also here, so the group exists before any kill
  return pid;
}

}  // namespace

std::optional<Process> Process::spawn(const std::vector<std::string>& argv,
                                      const SpawnOptions& options) {
  if (argv.empty()) return std::nullopt;
  int in_pipe[2] = {-1, -1};
  int in_fd = -1;
  int keep_fd = -1;
  if (options.stdin_pipe) {
    if (::pipe2(in_pipe, O_CLOEXEC) < 0) return std::nullopt;
    in_fd = in_pipe[0];
    keep_fd = in_pipe[1];
  } else {
    in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  int out_fd =
      options.output_path.empty()
          ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
          : ::open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = (in_fd >= 0 && out_fd >= 0) ? fork_exec(argv, in_fd, out_fd) : -1;
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (pid < 0) {
    if (keep_fd >= 0) ::close(keep_fd);
    return std::nullopt;
  }
  return Process(pid, keep_fd);
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      status_(other.status_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  if (pid_ > 0 && !status_) stop(Millis{2000});
  close_stdin();
  pid_ = -1;
}

bool Process::running() { return !wait_for(Millis{0}).has_value(); }

std::optional<int> Process::wait_for(Millis timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = decode_status(raw);
      return status_;
    }
    if (got < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(reap_step);
  }
}

void Process::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

int Process::stop(Millis grace) {
  if (pid_ <= 0) return -1;
  if (!wait_for(Millis{0})) {
    ::kill(-pid_, SIGTERM);
    ::kill(-pid_, SIGCONT);  // a stopped child takes the SIGTERM only once it runs again
    if (!wait_for(grace)) {
      ::kill(-pid_, SIGKILL);
      wait_for(Millis{5000});
    }
  }
  return status_.value_or(-1);
}

RunResult run_command(const std::vector<std::string>& argv, Millis timeout) {
  RunResult result;
  int out_pipe[2];
  if (argv.empty() || ::pipe2(out_pipe, O_CLOEXEC) < 0) return result;
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork_exec(argv, null_in, out_pipe[1]);
  ::close(null_in);
  ::close(out_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    return result;
  }
  Process child(pid, -1);
  auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd entry{out_pipe[0], POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;  // every writer has closed its end
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out_pipe[0]);
  if (result.timed_out) {
    child.stop(Millis{200});
    return result;
  }
  auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
  auto status = child.wait_for(std::max(left, Millis{100}));
  result.timed_out = !status.has_value();
  result.status = result.timed_out ? -1 : *status;
  return result;
}

}  // namespace tarnel::guest
