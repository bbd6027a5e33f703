#pragma once
// The scheduler's record of one spawned task, shared by the runtime's table of live tasks, join
// handles and the wake-ups queued for it. Every resume of a task's coroutines goes through
// TaskState::wake, which queues it on the runtime's ready queue (or resume_or_wake, which may
// resume it at once from a completion); the resume checks `aborted` first, so a wake-up that
// arrives after an abort touches no frame. At most one wake-up is in flight per task: a task
// suspends at one point at a time, and that point is what the wake-up resumes.

#include <coroutine>
#include <memory>

#include "runtime/wait_list.hpp"

namespace tarnel::runtime {
class Runtime;
}

namespace tarnel::runtime::detail {

// Operations completing at once in a row before a task must give way.
inline constexpr unsigned coop_budget = 128;

struct TaskState : std::enable_shared_from_this<TaskState> {
  Runtime* runtime = nullptr;
  std::coroutine_handle<> root;          // the spawned coroutine's frame, until it ends
  std::coroutine_handle<> suspended_at;  // innermost coroutine parked, waiting for a wake-up
  bool aborted = false;
  bool finished = false;
  bool wake_posted = false;
  bool stops_runtime = false;  // block_on's main task: its end stops the io_context
  unsigned immediate_ops = 0;
  WaitList joiners;

  void wake();            // schedule the parked coroutine to resume (queued, never inline)
  void destroy_frames();  // abort's effect: destroy the root frame and everything it awaits
  void resume_now();      // the queued half of wake()
  void finish();          // mark ended, release joiners, leave the runtime's table
  // Outside any task (in a reactor or timer completion) resumes the parked coroutine at once and
  // then the tasks it woke, saving trips through the handler queue; inside a task, or with a
  // wake-up already queued, the same as wake().
  void resume_or_wake();
};

// The task whose coroutine is running on this thread; nullptr outside any task.
TaskState* current_task();

// co_await park(): suspend until some node of this task is notified (or wake() is called).
struct ParkAwaiter {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const noexcept;
  void await_resume() const noexcept {}
};
inline ParkAwaiter park() { return {}; }

// co_await coop(): counts one operation of the running task; every coop_budget operations in a
// row without a real suspension it gives way once. Operations call it before they start, so a
// task aborted during the give-way has taken nothing yet.
struct CoopAwaiter {
  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> h) const noexcept;
  void await_resume() const noexcept {}
};
inline CoopAwaiter coop() { return {}; }

// co_await give_way(): suspend once and be resumed on the next turn.
struct YieldAwaiter {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const noexcept;
  void await_resume() const noexcept {}
};
inline YieldAwaiter give_way() { return {}; }

}  // namespace tarnel::runtime::detail
