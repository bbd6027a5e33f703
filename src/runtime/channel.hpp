#pragma once
// Channels with many senders and one receiver, bounded or unbounded, sharing one core.
//
// A bounded channel counts its slots as items queued plus slots reserved (by a SendPermit, or
// handed to a sender waiting in send()). Slots are handed out strictly in order: when one frees
// and senders are waiting, it goes to the first of them at once, so try_reserve never overtakes a
// waiting send. A waiter aborted after being handed a slot gives it on to the next one. SendPermits
// count as senders, so the receiver cannot see the end while a permit could still send.
// The receiver's destruction closes the channel: queued items are discarded, waiting senders are
// woken and return false, and later sends and reservations fail.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace tarnel::runtime {

template <class T>
class Sender;
template <class T>
class UnboundedSender;
template <class T>
class Receiver;
template <class T>
class SendPermit;

enum class ReserveError { Full, Closed };  // Closed whenever the receiver is gone, full or not

namespace detail {

template <class T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}

  std::deque<T> items;
  std::size_t capacity;
  std::size_t reserved = 0;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList receiver_waiters;
  WaitList send_waiters;  // SendWaiter<T> nodes, first come first served

  bool has_free_slot() const { return items.size() + reserved < capacity; }
  void push(T value) {
    if (!receiver_alive) return;
    items.push_back(std::move(value));
    receiver_waiters.notify_all();
  }
  void hand_out_slots();
  void release_reserved() {
    --reserved;
    hand_out_slots();
  }
  void add_sender() { ++senders; }
  void drop_sender() {
    if (--senders == 0) receiver_waiters.notify_all();
  }
  void close() {
    receiver_alive = false;
    std::deque<T> discarded;
    discarded.swap(items);  // destructors of items may run arbitrary code: run them last
    send_waiters.notify_all();
  }
};

template <class T>
class SendWaiter : public WaitNode {
 public:
  explicit SendWaiter(ChannelCore<T>& core) : core_(core) {}
  ~SendWaiter() {
    unlink();
    if (granted) {
      granted = false;
      core_.release_reserved();
    }
  }
  bool granted = false;  // a slot was reserved for this sender

 private:
  ChannelCore<T>& core_;
};

template <class T>
void ChannelCore<T>::hand_out_slots() {
  while (receiver_alive && has_free_slot() && !send_waiters.empty()) {
    auto* waiter = static_cast<SendWaiter<T>*>(send_waiters.front());
    waiter->granted = true;
    ++reserved;
    waiter->notify();
  }
}

template <class T>
Task<bool> channel_send(std::shared_ptr<ChannelCore<T>> core, T value) {
  co_await coop();
  if (!core->receiver_alive) co_return false;
  if (core->send_waiters.empty() && core->has_free_slot()) {
    core->push(std::move(value));
    co_return true;
  }
  SendWaiter<T> waiter(*core);
  core->send_waiters.push_back(waiter);
  for (;;) {
    co_await park();
    if (!core->receiver_alive) co_return false;
    if (waiter.granted) {
      waiter.granted = false;
      --core->reserved;
      core->push(std::move(value));
      co_return true;
    }
    if (!waiter.linked()) core->send_waiters.push_back(waiter);
  }
}

template <class T>
Task<std::optional<T>> channel_recv(std::shared_ptr<ChannelCore<T>> core) {
  co_await coop();
  for (;;) {
    if (!core->items.empty()) {
      std::optional<T> value(std::move(core->items.front()));
      core->items.pop_front();
      core->hand_out_slots();
      co_return value;
    }
    if (core->senders == 0) co_return std::nullopt;
    WaitNode node;
    core->receiver_waiters.push_back(node);
    co_await park();
  }
}

}  // namespace detail

// A reserved slot of a bounded channel; move-only.
template <class T>
class SendPermit {
 public:
  SendPermit(SendPermit&& other) noexcept : core_(std::move(other.core_)) {}
  SendPermit& operator=(SendPermit&& other) noexcept {
    if (this != &other) {
      give_back();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  SendPermit(const SendPermit&) = delete;
  SendPermit& operator=(const SendPermit&) = delete;
  ~SendPermit() { give_back(); }  // unused: the slot is given back

  // Never waits, never fails (the value is dropped if the receiver has gone meanwhile).
  void send(T value) && {
    auto core = std::move(core_);
    if (!core) return;
    --core->reserved;
    core->push(std::move(value));
    core->drop_sender();
  }

 private:
  friend class Sender<T>;
  explicit SendPermit(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void give_back() {
    auto core = std::move(core_);
    if (!core) return;
    core->release_reserved();
    core->drop_sender();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

namespace detail {

// What both kinds of sender share: each copy counts as one more sender, and a moved-from one as
// none.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& other) : core_(other.core_) {
    if (core_) core_->add_sender();
  }
  SenderBase(SenderBase&& other) noexcept : core_(std::move(other.core_)) {}
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~SenderBase() {
    if (core_) core_->drop_sender();
  }

  bool is_closed() const { return !core_ || !core_->receiver_alive; }  // receiver gone

 protected:
  explicit SenderBase(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

}  // namespace detail

// Sending end of a bounded channel. Copyable: each copy is one more sender.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  // Waits for a free slot; false (the value dropped) if the receiver is gone, also while waiting.
  Task<bool> send(T value) { return detail::channel_send(core_, std::move(value)); }

  // Never waits.
  std::variant<SendPermit<T>, ReserveError> try_reserve() {
    if (!core_->receiver_alive) return ReserveError::Closed;
    if (!core_->send_waiters.empty() || !core_->has_free_slot()) return ReserveError::Full;
    ++core_->reserved;
    core_->add_sender();
    return SendPermit<T>(core_);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::SenderBase<T>(std::move(core)) {}
  using detail::SenderBase<T>::core_;
};

// Sending end of an unbounded channel. Copyable: each copy is one more sender.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  // Never waits; false (the value dropped) if the receiver is gone.
  bool send(T value) {
    if (!core_->receiver_alive) return false;
    core_->push(std::move(value));
    return true;
  }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit UnboundedSender(std::shared_ptr<detail::ChannelCore<T>> core)
      : detail::SenderBase<T>(std::move(core)) {}
  using detail::SenderBase<T>::core_;
};

// Receiving end of either kind of channel; move-only. A wait_any source.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  // Closes: discards what it holds; waiting senders get false; later try_reserve reports Closed.
  ~Receiver() { close(); }

  // Waits; nullopt means ended (every sender gone and every item taken).
  Task<std::optional<T>> recv() { return detail::channel_recv(core_); }

  // Never waits; nullopt when empty or ended.
  std::optional<T> try_recv() {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> value(std::move(core_->items.front()));
    core_->items.pop_front();
    core_->hand_out_slots();
    return value;
  }

  bool is_ended() const { return core_->senders == 0 && core_->items.empty(); }
  bool is_ready() const { return !core_->items.empty() || core_->senders == 0; }
  void add_waiter(detail::WaitNode& node) { core_->receiver_waiters.push_back(node); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> bounded_channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  void close() {
    if (auto core = std::move(core_)) core->close();
  }
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// capacity 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace tarnel::runtime
