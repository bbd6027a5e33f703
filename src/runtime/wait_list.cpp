#include "runtime/wait_list.hpp"

#include <exception>

#include "runtime/task_state.hpp"

namespace tarnel::runtime::detail {

WaitNode::WaitNode() : task_(current_task()) {
  // Only a running task can wait; anything else is a programming error.
  if (task_ == nullptr) std::terminate();
}

void WaitNode::unlink() {
  if (list_ != nullptr) list_->remove(*this);
}

void WaitNode::notify() {
  unlink();
  if (notified_) return;
  notified_ = true;
  task_->wake();
}

void WaitNode::notify_now() {
  unlink();
  if (notified_) return;
  notified_ = true;
  task_->resume_or_wake();
}

WaitList::~WaitList() {
  while (head_ != nullptr) remove(*head_);
}

void WaitList::push_back(WaitNode& node) {
  node.unlink();
  node.notified_ = false;
  node.list_ = this;
  node.prev_ = tail_;
  node.next_ = nullptr;
  if (tail_ != nullptr) {
    tail_->next_ = &node;
  } else {
    head_ = &node;
  }
  tail_ = &node;
}

void WaitList::remove(WaitNode& node) {
  if (node.prev_ != nullptr) {
    node.prev_->next_ = node.next_;
  } else {
    head_ = node.next_;
  }
  if (node.next_ != nullptr) {
    node.next_->prev_ = node.prev_;
  } else {
    tail_ = node.prev_;
  }
  node.prev_ = node.next_ = nullptr;
  node.list_ = nullptr;
}

void WaitList::notify_one() {
  if (head_ != nullptr) head_->notify();
}

void WaitList::notify_all() {
  // Notifying only queues wake-ups, so no node can be added or destroyed while this runs.
  while (head_ != nullptr) head_->notify();
}

void WaitList::notify_all_now() {
  // A task resumed here may wait on this list again at once; that node is for the next
  // notification, so the nodes to resume move to a list of their own first. One of them may be
  // destroyed by an earlier one's resumption: it unlinks itself from that list.
  WaitList woken;
  while (head_ != nullptr) woken.push_back(*head_);
  while (woken.head_ != nullptr) woken.head_->notify_now();
}

}  // namespace tarnel::runtime::detail
