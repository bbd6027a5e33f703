#pragma once
// Child processes for the guest tests: started with fork/exec in a process group of their own,
// so that ending one also ends whatever it started, and always reaped. Every wait is bounded.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::guest {

using Millis = std::chrono::milliseconds;

struct SpawnOptions {
  bool stdin_pipe = false;  // keep a pipe to the child's stdin (else /dev/null)
  std::string output_path;  // stdout and stderr appended here (else /dev/null)
};

struct RunResult {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  bool timed_out = false;
  std::string output;  // stdout and stderr together
};

// A started child. Destroying it ends it (SIGTERM, then SIGKILL) and reaps it.
class Process {
 public:
  static std::optional<Process> spawn(const std::vector<std::string>& argv,
                                      const SpawnOptions& options);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();                               // not yet exited (reaps it if it has)
  std::optional<int> wait_for(Millis timeout);  // exit status (128 + signal), or none yet
  void close_stdin();
  // Asks the child to end (also when stopped), waits up to `grace`, then kills its group;
  // returns its status.
  int stop(Millis grace);

 private:
  friend RunResult run_command(const std::vector<std::string>& argv, Millis timeout);
  Process(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  void release();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end, capturing its output; kills it once `timeout` has passed.
RunResult run_command(const std::vector<std::string>& argv, Millis timeout);

}  // namespace tarnel::guest
