// Scheduling of tasks: wake-ups go on the runtime's ready queue and resume the parked coroutine
// unless the task was aborted meanwhile. A root coroutine stays suspended at its end; the resume
// that ran it to its end sees it done and destroys it.
#include "runtime/task.hpp"

#include <asio/post.hpp>

#include "runtime/io_context.hpp"
#include "runtime/runtime.hpp"

namespace tarnel::runtime {

namespace detail {

namespace {
thread_local TaskState* running_task = nullptr;
}

TaskState* current_task() { return running_task; }

void TaskState::wake() {
  if (wake_posted || finished || aborted) return;
  wake_posted = true;
  runtime->schedule(shared_from_this());
}

void TaskState::resume_or_wake() {
  if (running_task != nullptr || wake_posted) {
    wake();
    return;
  }
  if (finished || aborted) return;
  auto keep = shared_from_this();  // the task may end, and leave the runtime's table, meanwhile
  resume_now();
  runtime->run_ready();
}

void TaskState::resume_now() {
  wake_posted = false;
  if (aborted || finished || !suspended_at) return;
  auto h = std::exchange(suspended_at, {});
  immediate_ops = 0;
  TaskState* outer = std::exchange(running_task, this);
  h.resume();
  running_task = outer;
  if (root && root.done()) {
    std::exchange(root, {}).destroy();
    finish();
  }
}

void TaskState::destroy_frames() {
  if (!root) return;
  auto keep = shared_from_this();
  suspended_at = {};
  // Locals' destructors run here; they see this task as the running one (e.g. a WaitNode).
  TaskState* outer = std::exchange(running_task, this);
  std::exchange(root, {}).destroy();
  running_task = outer;
  finish();
}

void TaskState::finish() {
  if (finished) return;
  auto keep = shared_from_this();
  finished = true;
  joiners.notify_all();
  if (stops_runtime) runtime->io().stop();
  runtime->forget(this);
}

void ParkAwaiter::await_suspend(std::coroutine_handle<> h) const noexcept {
  running_task->suspended_at = h;
}

bool CoopAwaiter::await_ready() const noexcept {
  TaskState* task = running_task;
  if (task == nullptr) return true;
  return ++task->immediate_ops < coop_budget;
}

void CoopAwaiter::await_suspend(std::coroutine_handle<> h) const noexcept {
  running_task->suspended_at = h;
  running_task->wake();
}

void YieldAwaiter::await_suspend(std::coroutine_handle<> h) const noexcept {
  running_task->suspended_at = h;
  running_task->wake();
}

Task<void> join_task(std::shared_ptr<TaskState> state) {
  while (state && !state->finished) {
    WaitNode node;
    state->joiners.push_back(node);
    co_await park();
  }
}

}  // namespace detail

void JoinHandle::abort() {
  auto state = state_;
  if (!state || state->finished || state->aborted) return;
  state->aborted = true;
  asio::post(state->runtime->io(), [state] { state->destroy_frames(); });
}

bool JoinHandle::is_finished() const { return !state_ || state_->finished; }

Task<void> JoinHandle::join() { return detail::join_task(state_); }

JoinHandle spawn(Task<void> task) {
  auto state = Runtime::current().adopt(std::move(task));
  state->wake();
  return JoinHandle(std::move(state));
}

Task<void> yield_now() { co_await detail::give_way(); }

}  // namespace tarnel::runtime
