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
  bool is_ready() const;  // the deadline has passed
  Task<void> wait();
  void add_waiter(detail::WaitNode& node);

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::shared_ptr<detail::TimerCore> core_;
};

}  // namespace tarnel::runtime
