#pragma once
// The single-threaded runtime: one asio::io_context run on the calling thread, used for its
// reactor (descriptor readiness), its timers and its handler queue, plus the table of live tasks.
// The io_context is held by shared_ptr so that a blocking stdin read on a detached thread can post
// its result even after the runtime is gone; the runtime shuts the io_context's services down when
// it is destroyed, so nothing of ours is left in it.
//
// I/O objects (Timer, UnixListener, UnixStream halves, StdinReader) belong to the runtime current
// when they first use the reactor, and must not outlive it.

#include <cstddef>
#include <deque>
#include <memory>
#include <unordered_map>

#include "runtime/task.hpp"

namespace asio {
class io_context;
}

namespace tarnel::runtime {

class Runtime {
 public:
  Runtime();   // throws std::system_error when the io_context cannot be built (e.g. EMFILE)
  ~Runtime();  // destroys every task still alive, then the reactor; joins no thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs main and everything spawned until main completes.
  void block_on(Task<void> main);

  asio::io_context& io();
  std::shared_ptr<asio::io_context> shared_io();  // for threads that may outlive the runtime

  // The runtime whose block_on is running on this thread; outside any block_on, the first one
  // built on this thread and not yet destroyed.
  static Runtime& current();
  static Runtime* current_or_null();

  std::size_t live_tasks() const { return live_.size(); }

 private:
  friend struct detail::TaskState;
  friend JoinHandle spawn(Task<void> task);
  std::shared_ptr<detail::TaskState> adopt(Task<void> task);
  void forget(detail::TaskState* state);
  // Wake-ups: tasks to resume, oldest first. One posted handler runs them all, and a completion
  // that resumed a task at once runs those it woke, so a chain of wake-ups costs one turn of
  // the io_context, not one each; at most 64 resumptions go before the reactor is looked at
  // again.
  void schedule(std::shared_ptr<detail::TaskState> task);
  void run_ready();
  void post_run_ready();

  struct Io;
  std::shared_ptr<Io> io_;
  std::unordered_map<detail::TaskState*, std::shared_ptr<detail::TaskState>> live_;
  std::deque<std::shared_ptr<detail::TaskState>> ready_;
  bool run_posted_ = false;
  bool running_ready_ = false;
  bool running_ = false;
};

}  // namespace tarnel::runtime
