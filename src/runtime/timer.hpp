#pragma once
// A deadline on the monotonic clock. The asio timer behind it is made at the first wait and shared
// with its pending completion handler, so destroying a Timer with a wait armed is safe.

#include <chrono>
#include <memory>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace tarnel::runtime {

namespace detail {
struct TimerCore;
}

class Timer {  // a wait_any source
 public:
  explicit Timer(std::chrono::steady_clock::time_point deadline);
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();

  static Timer after(std::chrono::steady_clock::duration delay) {
    return Timer(std::chrono::steady_clock::now() + delay);
  }

  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  // Moves the deadline. A wait armed for an earlier time stays armed: when it fires, the waiters
  // find the deadline not yet passed and wait again, for the new one. Moving the deadline later
  // on every round of a loop thus re-arms the reactor's timer about once per deadline, not once
  // per round. A wait armed for a later time is cancelled, so the waiters wake in time.
  void set_deadline(std::chrono::steady_clock::time_point deadline);
  bool is_ready() const;  // the deadline has passed
  Task<void> wait();
  void add_waiter(detail::WaitNode& node);

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<detail::TimerCore> core_;
};

}  // namespace tarnel::runtime
