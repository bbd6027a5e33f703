#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support.hpp"

namespace tarnel::runtime {
namespace {

using testing::run;
using testing::settle;

template <class T>
bool holds_permit(const std::variant<SendPermit<T>, ReserveError>& r) {
  return std::holds_alternative<SendPermit<T>>(r);
}

template <class T>
ReserveError reserve_error(const std::variant<SendPermit<T>, ReserveError>& r) {
  return std::get<ReserveError>(r);
}

TEST(Channel, BoundedSendWaitsForSlotAndKeepsOrder) {
  std::vector<int> received;
  int sent = 0;
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(2);
    auto producer = spawn([](Sender<int> s, int& count) -> Task<void> {
      for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(co_await s.send(i));
        ++count;
      }
    }(tx, sent));
    co_await settle();
    EXPECT_EQ(sent, 2);  // the third send waits for a slot
    while (received.size() < 6) {
      auto v = co_await rx.recv();
      EXPECT_TRUE(v.has_value());
      if (!v) break;
      received.push_back(*v);
    }
    co_await producer.join();
  });
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(Channel, TryReserveTellsFullFromClosed) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    auto first = tx.try_reserve();
    EXPECT_TRUE(holds_permit(first));
    auto second = tx.try_reserve();
    EXPECT_EQ(reserve_error(second), ReserveError::Full);
    std::get<SendPermit<int>>(std::move(first)).send(5);
    EXPECT_EQ(reserve_error(tx.try_reserve()), ReserveError::Full);
    EXPECT_EQ(rx.try_recv(), 5);
    EXPECT_TRUE(holds_permit(tx.try_reserve()));  // that permit is dropped at once
    { auto drop = std::move(rx); }
    // Closed, whether or not a slot would be free.
    EXPECT_EQ(reserve_error(tx.try_reserve()), ReserveError::Closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send(1));
  });
}

TEST(Channel, ClosedWinsOverFull) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_EQ(reserve_error(tx.try_reserve()), ReserveError::Full);
    { auto drop = std::move(rx); }
    EXPECT_EQ(reserve_error(tx.try_reserve()), ReserveError::Closed);
  });
}

TEST(Channel, UnusedPermitGivesSlotBackToWaitingSender) {
  bool second_sent = false;
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    auto permit = std::make_unique<std::variant<SendPermit<int>, ReserveError>>(tx.try_reserve());
    EXPECT_TRUE(holds_permit(*permit));
    auto waiter = spawn([](Sender<int> s, bool& done) -> Task<void> {
      EXPECT_TRUE(co_await s.send(9));
      done = true;
    }(tx, second_sent));
    co_await settle();
    EXPECT_FALSE(second_sent);
    permit.reset();
    co_await waiter.join();
    EXPECT_TRUE(second_sent);
    EXPECT_EQ(rx.try_recv(), 9);
  });
}

TEST(Channel, WaitingSenderIsServedBeforeLaterTryReserve) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    auto waiter = spawn([](Sender<int> s) -> Task<void> { EXPECT_TRUE(co_await s.send(2)); }(tx));
    co_await settle();
    EXPECT_EQ(rx.try_recv(), 1);  // the freed slot goes to the waiting sender
    EXPECT_EQ(reserve_error(tx.try_reserve()), ReserveError::Full);
    co_await waiter.join();
    EXPECT_EQ(rx.try_recv(), 2);
  });
}

TEST(Channel, ReceiveReportsEndOnlyAfterAllSendersGoneAndItemsTaken) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<std::string>(4);
    auto copy = tx;
    EXPECT_TRUE(co_await tx.send("a"));
    EXPECT_TRUE(co_await copy.send("b"));
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.is_ended());
    auto permit = copy.try_reserve();
    { auto drop = std::move(copy); }
    EXPECT_FALSE(rx.is_ended());  // a live permit still counts as a sender
    std::get<SendPermit<std::string>>(std::move(permit)).send("c");
    EXPECT_TRUE(rx.is_ready());
    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_EQ(co_await rx.recv(), "b");
    EXPECT_FALSE(rx.is_ended());
    EXPECT_EQ(co_await rx.recv(), "c");
    EXPECT_TRUE(rx.is_ended());
    EXPECT_TRUE(rx.is_ready());
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  });
}

TEST(Channel, LastSenderDroppedWakesWaitingReceiver) {
  bool ended = false;
  run([&]() -> Task<void> {
    auto [tx, rx] = unbounded_channel<int>();
    auto receiver = spawn([](Receiver<int> r, bool& e) -> Task<void> {
      e = !(co_await r.recv()).has_value();
    }(std::move(rx), ended));
    auto copy = tx;
    co_await settle();
    { auto drop = std::move(tx); }
    co_await settle();
    EXPECT_FALSE(receiver.is_finished());
    { auto drop = std::move(copy); }
    co_await receiver.join();
  });
  EXPECT_TRUE(ended);
}

TEST(Channel, DroppingReceiverWakesWaitingSenderAndDiscardsItems) {
  auto item = std::make_shared<int>(1);
  bool send_result = true;
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<std::shared_ptr<int>>(1);
    EXPECT_TRUE(co_await tx.send(item));
    auto waiter = spawn([](Sender<std::shared_ptr<int>> s, bool& r) -> Task<void> {
      r = co_await s.send(std::make_shared<int>(2));
    }(tx, send_result));
    co_await settle();
    EXPECT_EQ(item.use_count(), 2);
    { auto drop = std::move(rx); }
    EXPECT_EQ(item.use_count(), 1);  // discarded with the receiver
    co_await waiter.join();
    EXPECT_FALSE(co_await tx.send(item));
  });
  EXPECT_FALSE(send_result);
}

TEST(Channel, UnboundedSendNeverWaitsAndFailsOnceReceiverGone) {
  run([&]() -> Task<void> {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(tx.send(i));
    int next = 0;
    while (auto v = rx.try_recv()) EXPECT_EQ(*v, next++);
    EXPECT_EQ(next, 10000);
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
    co_return;
  });
}

TEST(Channel, AbortedReceiverTaskLeavesChannelConsistent) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    auto shared_rx = std::make_shared<Receiver<int>>(std::move(rx));
    auto receiver = spawn([](std::shared_ptr<Receiver<int>> r) -> Task<void> {
      (void)co_await r->recv();
      ADD_FAILURE() << "aborted receiver resumed";
    }(shared_rx));
    co_await settle();
    receiver.abort();
    co_await receiver.join();
    EXPECT_TRUE(co_await tx.send(3));  // wakes nobody, item stays queued
    co_await settle();
    EXPECT_EQ(shared_rx->try_recv(), 3);
    EXPECT_TRUE(co_await tx.send(4));
    EXPECT_EQ(co_await shared_rx->recv(), 4);
  });
}

// Aborted while waiting and after a slot was handed to it, but before it resumed: the slot must go
// on to the next waiter, or the channel would stay full forever.
TEST(Channel, AbortedSenderTaskPassesHandedSlotOn) {
  std::vector<int> received;
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(0));
    auto doomed = spawn([](Sender<int> s) -> Task<void> {
      (void)co_await s.send(1);
      ADD_FAILURE() << "aborted sender resumed";
    }(tx));
    co_await settle();
    auto next = spawn([](Sender<int> s) -> Task<void> { EXPECT_TRUE(co_await s.send(2)); }(tx));
    co_await settle();
    received.push_back(*rx.try_recv());  // hands the slot to `doomed`...
    doomed.abort();                      // ...which is aborted before it runs
    co_await doomed.join();
    co_await next.join();
    received.push_back(*rx.try_recv());
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_TRUE(holds_permit(tx.try_reserve()));
  });
  EXPECT_EQ(received, (std::vector<int>{0, 2}));
}

TEST(Channel, AbortedWaitingSenderIsRemovedFromQueue) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    EXPECT_TRUE(co_await tx.send(0));
    auto doomed = spawn([](Sender<int> s) -> Task<void> { (void)co_await s.send(1); }(tx));
    co_await settle();
    doomed.abort();
    co_await doomed.join();
    EXPECT_EQ(rx.try_recv(), 0);
    EXPECT_TRUE(holds_permit(tx.try_reserve()));  // no waiter left ahead of it
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  });
}

}  // namespace
}  // namespace tarnel::runtime
