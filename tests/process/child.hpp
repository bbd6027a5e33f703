#pragma once
// Runs the real daemon binary as a child process for the process tests: chosen standard input,
// captured standard output and error, bounded waits for its exit.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::testing {

enum class StdinMode {
  Pipe,     // a pipe whose writing end the test holds (stdin_fd)
  DevNull,  // /dev/null
  Closed,   // descriptor 0 closed in the child
};

struct ChildOptions {
  StdinMode stdin_mode = StdinMode::Pipe;
  std::optional<unsigned long> max_open_files;  // RLIMIT_NOFILE for the child
  bool nonblocking_stdin = false;               // O_NONBLOCK on the child's standard input
};

class Child {
 public:
  Child(const std::vector<std::string>& args, ChildOptions options = {});
  ~Child();  // kills the child if it still runs, and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status, or nothing if the child has not exited within `timeout` (or died of a
  // signal: then -signal).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  void close_stdin();
  bool write_stdin(const std::string& bytes);
  std::string take_stdout();  // everything written so far (after exit: everything)
  std::string take_stderr();
  pid_t pid() const { return pid_; }

 private:
  void collect();
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

// The daemon binary's path, as the build passes it.
std::string daemon_path();

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Waits (bounded) until `path` exists or no longer exists. Never connects to a socket.
bool wait_for_path(const std::string& path, bool present, std::chrono::milliseconds timeout);

// A connected Unix stream client socket, or -1.
int connect_unix(const std::string& path);

}  // namespace tarnel::testing
