#pragma once
// Helpers for the runtime's tests: run a coroutine to completion on a fresh runtime, and a probe
// that records when the frame holding it is destroyed.

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "runtime/wait_any.hpp"

namespace tarnel::runtime::testing {

inline Task<void> run_guarded(Task<void> body, std::chrono::steady_clock::duration limit) {
  auto [done_tx, done_rx] = bounded_channel<int>(1);
  auto worker = spawn([](Task<void> b, Sender<int> done) -> Task<void> {
    co_await b;
    (void)done;  // its drop ends the channel
  }(std::move(body), std::move(done_tx)));
  Timer timer = Timer::after(limit);
  if (co_await wait_any(done_rx, timer) == 1) ADD_FAILURE() << "test body did not complete in time";
}

// Runs body (a callable returning Task<void>) on a fresh runtime until it completes, or fails the
// test after `limit` (the runtime's destruction then releases whatever the body holds).
template <class F>
void run(F&& body, std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  Runtime runtime;
  runtime.block_on(run_guarded(std::forward<F>(body)(), limit));
}

// Sets *flag when destroyed: put one in a task's frame to see its locals released.
class DropProbe {
 public:
  explicit DropProbe(bool* flag) : flag_(flag) {}
  DropProbe(DropProbe&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  DropProbe(const DropProbe&) = delete;
  DropProbe& operator=(const DropProbe&) = delete;
  ~DropProbe() {
    if (flag_ != nullptr) *flag_ = true;
  }

 private:
  bool* flag_;
};

// A few turns of the scheduler: lets spawned tasks run up to their next wait.
inline Task<void> settle(int turns = 8) {
  for (int i = 0; i < turns; ++i) co_await yield_now();
}

}  // namespace tarnel::runtime::testing
