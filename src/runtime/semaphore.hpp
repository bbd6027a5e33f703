#pragma once
// A counting semaphore whose permits are taken and given back several at a time. Waiters are
// served strictly in order: a waiter asking for more than is available blocks every later one,
// even those that would fit. Permits granted to a waiter that is aborted before it resumes are
// given back, and removing an aborted waiter from the front lets the next ones go.

#include <cstddef>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace tarnel::runtime {

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n permits at once, waiting in order while too few are left.
  // The semaphore must outlive the wait (share it by std::shared_ptr).
  Task<void> acquire(std::size_t n);
  // Gives n permits back and wakes waiters in order as far as the permits go.
  void release(std::size_t n);
  std::size_t available() const { return permits_; }

 private:
  friend class PermitWaiter;
  void serve();
  std::size_t permits_;
  detail::WaitList waiters_;
};

}  // namespace tarnel::runtime
