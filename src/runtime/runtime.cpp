// The runtime owns the io_context and the table of live tasks. block_on spawns main as a task
// whose end stops the io_context, and runs the io_context (kept from running dry by a work guard,
// since a stdin read on another thread is work asio cannot see) until then.
#include "runtime/runtime.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <utility>

#include "runtime/io_context.hpp"

namespace tarnel::runtime {

namespace {
thread_local Runtime* this_thread_runtime = nullptr;
constexpr std::size_t ready_batch = 64;
}  // namespace

struct Runtime::Io {
  std::shared_ptr<detail::IoContext> context = std::make_shared<detail::IoContext>();
};

Runtime::Runtime() : io_(std::make_shared<Io>()) {
  // asio builds its reactor (epoll, eventfd, timerfd) lazily; build it now so that a lack of
  // descriptors shows here as std::system_error, not later inside a task.
  asio::steady_timer probe(*io_->context);
  if (this_thread_runtime == nullptr) this_thread_runtime = this;
}

Runtime::~Runtime() {
  // Destroying a frame can release other tasks (their joiners, their channels); go on until none
  // is left. Each round removes at least the task it destroys.
  while (!live_.empty()) {
    std::shared_ptr<detail::TaskState> state = live_.begin()->second;
    state->aborted = true;
    state->destroy_frames();
    live_.erase(state.get());
  }
  ready_.clear();
  io_->context->shutdown();
  if (this_thread_runtime == this) this_thread_runtime = nullptr;
}

void Runtime::block_on(Task<void> main) {
  if (running_) std::terminate();  // nested block_on
  running_ = true;
  Runtime* const outer = std::exchange(this_thread_runtime, this);
  auto& context = *io_->context;
  auto state = adopt(std::move(main));
  state->stops_runtime = true;
  state->wake();
  auto guard = asio::make_work_guard(context);
  if (!ready_.empty()) post_run_ready();  // left by an earlier block_on that stopped mid-batch
  while (!state->finished) {
    context.restart();
    context.run();
  }
  this_thread_runtime = outer;
  running_ = false;
}

asio::io_context& Runtime::io() { return *io_->context; }

std::shared_ptr<asio::io_context> Runtime::shared_io() { return io_->context; }

Runtime& Runtime::current() {
  if (this_thread_runtime == nullptr) std::terminate();
  return *this_thread_runtime;
}

Runtime* Runtime::current_or_null() { return this_thread_runtime; }

std::shared_ptr<detail::TaskState> Runtime::adopt(Task<void> task) {
  auto state = std::make_shared<detail::TaskState>();
  state->runtime = this;
  state->root = task.release();
  state->suspended_at = state->root;
  live_.emplace(state.get(), state);
  return state;
}

void Runtime::schedule(std::shared_ptr<detail::TaskState> task) {
  ready_.push_back(std::move(task));
  if (!running_ready_) post_run_ready();
}

void Runtime::post_run_ready() {
  if (run_posted_) return;
  run_posted_ = true;
  asio::post(*io_->context, [this] {
    run_posted_ = false;
    run_ready();
  });
}

void Runtime::run_ready() {
  if (running_ready_) return;
  running_ready_ = true;
  auto& context = *io_->context;
  for (std::size_t n = 0; n < ready_batch && !ready_.empty() && !context.stopped(); ++n) {
    std::shared_ptr<detail::TaskState> task = std::move(ready_.front());
    ready_.pop_front();
    task->resume_now();
  }
  running_ready_ = false;
  if (!ready_.empty()) post_run_ready();
}

void Runtime::forget(detail::TaskState* state) { live_.erase(state); }

}  // namespace tarnel::runtime
