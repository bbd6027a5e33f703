#include "runtime/semaphore.hpp"

namespace tarnel::runtime {

// A waiter for n permits. Once granted, the permits are the waiter's: if its task is aborted
// before it resumes, the destructor gives them back.
class PermitWaiter : public detail::WaitNode {
 public:
  PermitWaiter(Semaphore& semaphore, std::size_t n) : semaphore_(semaphore), n_(n) {}
  ~PermitWaiter() {
    const bool was_waiting = linked();
    unlink();
    if (granted_) {
      semaphore_.release(n_);
    } else if (was_waiting) {
      semaphore_.serve();  // this waiter may have been the one holding the others back
    }
  }
  std::size_t wanted() const { return n_; }
  bool granted() const { return granted_; }
  void grant() {
    granted_ = true;
    notify();
  }
  void take_over() { granted_ = false; }

 private:
  Semaphore& semaphore_;
  std::size_t n_;
  bool granted_ = false;
};

Task<void> Semaphore::acquire(std::size_t n) {
  co_await detail::coop();
  if (waiters_.empty() && permits_ >= n) {
    permits_ -= n;
    co_return;
  }
  PermitWaiter waiter(*this, n);
  waiters_.push_back(waiter);
  while (!waiter.granted()) co_await detail::park();
  waiter.take_over();
}

void Semaphore::release(std::size_t n) {
  permits_ += n;
  serve();
}

void Semaphore::serve() {
  while (!waiters_.empty()) {
    auto* front = static_cast<PermitWaiter*>(waiters_.front());
    if (front->wanted() > permits_) return;
    permits_ -= front->wanted();
    front->grant();
  }
}

}  // namespace tarnel::runtime
