#pragma once
// Task<T>: a lazy coroutine. Awaiting it runs it on the awaiting task (symmetric transfer in,
// symmetric transfer back at its end); destroying it destroys its frame and, through the Task
// objects living in that frame, every coroutine it is awaiting. That is how abort works: the
// runtime destroys the spawned root frame and the whole chain of frames goes with it, each
// running its locals' destructors. spawn() turns a Task<void> into a root with its own TaskState.
// Exceptions are not part of the model: one escaping a coroutine calls std::terminate.
// Parameters: a coroutine owns its by-value parameters, which live in its frame until the frame
// goes, and may move them into locals. g++ 12 at -O2 (not clang, not -O1) drops stores to the
// frame when a coroutine moves a by-value parameter into a local before its first suspension and
// then awaits in a loop, a use of freed frame memory; so the runtime's CMake target turns
// dead-store elimination off (-fno-tree-dse) for itself and everything that links it, and
// tests/runtime/parameter_move_test.cpp keeps that shape under test.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/task_state.hpp"

namespace tarnel::runtime {

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;  // the awaiting coroutine; empty for a spawned root

  std::suspend_always initial_suspend() const noexcept { return {}; }
  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) const noexcept {
      // A root stays suspended at its end; the scheduler sees it done and destroys it.
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() const noexcept { return {}; }
  [[noreturn]] void unhandled_exception() const noexcept { std::terminate(); }
};

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> result;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& value) {
    result.emplace(std::forward<U>(value));
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  struct Awaiter {
    Handle h;
    bool await_ready() const noexcept { return !h || h.done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) const noexcept {
      h.promise().continuation = caller;
      return h;
    }
    T await_resume() const {
      if constexpr (!std::is_void_v<T>) return std::move(*h.promise().result);
    }
  };
  Awaiter operator co_await() & noexcept { return Awaiter{h_}; }
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

  // For the scheduler: hands over the frame.
  Handle release() noexcept { return std::exchange(h_, {}); }

 private:
  friend promise_type;
  explicit Task(Handle h) noexcept : h_(h) {}
  void reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }
  Handle h_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(Task<T>::Handle::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(Task<void>::Handle::from_promise(*this));
}
}  // namespace detail

// The handle of a spawned task. Move-only; dropping it detaches (the task goes on).
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  // Marks the task aborted: it never runs again, and its frames are destroyed (its locals
  // released) when the runtime next runs tasks. Aborting an ended task does nothing; twice is fine.
  void abort();
  bool is_finished() const;  // ended normally, or the abort took effect
  Task<void> join();         // completes once the task has ended (normally or by abort)

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Spawns on the current runtime; the task first runs when the spawner next waits.
JoinHandle spawn(Task<void> task);

// Gives way once: resumes on a later turn of the scheduler.
Task<void> yield_now();

}  // namespace tarnel::runtime
