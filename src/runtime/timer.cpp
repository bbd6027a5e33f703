#include "runtime/timer.hpp"

#include <asio/steady_timer.hpp>

#include "runtime/runtime.hpp"

namespace tarnel::runtime {

namespace detail {

struct TimerCore {
  TimerCore(asio::io_context& io, std::chrono::steady_clock::time_point deadline)
      : timer(io, deadline) {}
  asio::steady_timer timer;
  WaitList waiters;
  bool armed = false;
};

}  // namespace detail

Timer::Timer(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

Timer::Timer(Timer&&) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    if (core_) core_->timer.cancel();
    deadline_ = other.deadline_;
    core_ = std::move(other.core_);
  }
  return *this;
}

Timer::~Timer() {
  // The pending handler keeps the core; cancelling makes it run (and let go) soon.
  if (core_) core_->timer.cancel();
}

bool Timer::is_ready() const { return std::chrono::steady_clock::now() >= deadline_; }

void Timer::set_deadline(std::chrono::steady_clock::time_point deadline) {
  deadline_ = deadline;
  // The cancelled wait's handler wakes the waiters, and they arm it again at the new deadline.
  if (core_ && core_->armed && core_->timer.expiry() > deadline_) core_->timer.cancel();
}

void Timer::add_waiter(detail::WaitNode& node) {
  if (!core_) core_ = std::make_shared<detail::TimerCore>(Runtime::current().io(), deadline_);
  core_->waiters.push_back(node);
  if (core_->armed) return;
  core_->armed = true;
  if (core_->timer.expiry() != deadline_) core_->timer.expires_at(deadline_);
  core_->timer.async_wait([core = core_](const asio::error_code&) {
    core->armed = false;
    core->waiters.notify_all_now();
  });
}

Task<void> Timer::wait() {
  while (!is_ready()) {
    detail::WaitNode node;
    add_waiter(node);
    co_await detail::park();
  }
}

}  // namespace tarnel::runtime
