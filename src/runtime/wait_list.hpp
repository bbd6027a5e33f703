#pragma once
// Intrusive lists of waiting tasks. A WaitNode lives in the frame of the task that waits (as a
// local of the waiting coroutine), so aborting the task destroys the node, and the node's
// destructor unlinks it: no list ever points into a destroyed frame. Notifying a node unlinks it
// and schedules its task to resume; the task then looks again at whatever it waits for.

#include <cstddef>

namespace tarnel::runtime::detail {

struct TaskState;
class WaitList;

class WaitNode {
 public:
  WaitNode();  // belongs to the task running now
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  ~WaitNode() { unlink(); }

  bool linked() const { return list_ != nullptr; }
  bool notified() const { return notified_; }
  void unlink();
  void notify();  // unlinks and schedules the task; later calls do nothing more
  // As notify, but outside any task (a reactor completion) it resumes the task at once.
  void notify_now();

 private:
  friend class WaitList;
  TaskState* task_;
  WaitList* list_ = nullptr;
  WaitNode* prev_ = nullptr;
  WaitNode* next_ = nullptr;
  bool notified_ = false;
};

class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();  // detaches the nodes still linked (they no longer point here)

  bool empty() const { return head_ == nullptr; }
  WaitNode* front() const { return head_; }
  void push_back(WaitNode& node);  // a node already in a list moves here
  void notify_one();
  void notify_all();
  // notify_now for every node linked now; nodes linked while it runs stay for the next call.
  void notify_all_now();

 private:
  friend class WaitNode;
  void remove(WaitNode& node);
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
};

}  // namespace tarnel::runtime::detail
