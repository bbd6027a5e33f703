#include "runtime/wait_any.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"
#include "support.hpp"

namespace tarnel::runtime {
namespace {

using namespace std::chrono_literals;
using testing::run;
using testing::settle;

TEST(WaitAny, PicksTheOnlyReadySource) {
  run([&]() -> Task<void> {
    auto [tx0, rx0] = unbounded_channel<int>();
    auto [tx1, rx1] = unbounded_channel<int>();
    auto [tx2, rx2] = unbounded_channel<int>();
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(tx1.send(i));
      EXPECT_EQ(co_await wait_any(rx0, rx1, rx2), 1u);
      EXPECT_EQ(rx1.try_recv(), i);
    }
  });
}

TEST(WaitAny, EveryReadySourceIsSometimesPickedFirst) {
  std::array<int, 3> picks{};
  run([&]() -> Task<void> {
    auto [tx0, rx0] = unbounded_channel<int>();
    auto [tx1, rx1] = unbounded_channel<int>();
    auto [tx2, rx2] = unbounded_channel<int>();
    EXPECT_TRUE(tx0.send(0));
    EXPECT_TRUE(tx2.send(2));
    Timer ready_timer(std::chrono::steady_clock::now());
    // Sources 0, 2 and 3 stay ready; 1 never is. With a random start, index 0 wins when the start
    // is 0, index 2 when it is 1 or 2, and the timer when it is 3.
    std::array<int, 4> counts{};
    for (int trial = 0; trial < 400; ++trial)
      ++counts[co_await wait_any(rx0, rx1, rx2, ready_timer)];
    EXPECT_EQ(counts[1], 0);
    picks = {counts[0], counts[2], counts[3]};
  });
  for (int count : picks) EXPECT_GT(count, 40);
  EXPECT_GT(picks[1], picks[0]);  // two starts lead to index 2, one to each of the others
  EXPECT_GT(picks[1], picks[2]);
}

TEST(WaitAny, WaitsUntilASourceBecomesReady) {
  run([&]() -> Task<void> {
    auto [tx0, rx0] = bounded_channel<int>(1);
    auto [tx1, rx1] = bounded_channel<int>(1);
    bool returned = false;
    auto waiter = spawn([](Receiver<int>& a, Receiver<int>& b, bool& r) -> Task<void> {
      EXPECT_EQ(co_await wait_any(a, b), 1u);
      r = true;
    }(rx0, rx1, returned));
    co_await settle();
    EXPECT_FALSE(returned);
    EXPECT_TRUE(co_await tx1.send(5));
    co_await waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(rx1.try_recv(), 5);
  });
}

TEST(WaitAny, TimerSourceFiresAtItsDeadline) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    const auto start = std::chrono::steady_clock::now();
    Timer timer(start + 20ms);
    EXPECT_FALSE(timer.is_ready());
    EXPECT_EQ(co_await wait_any(rx, timer), 1u);
    EXPECT_TRUE(timer.is_ready());
    EXPECT_GE(std::chrono::steady_clock::now(), start + 20ms);
  });
}

TEST(WaitAny, ReceiverEndCountsAsReady) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    Timer far(std::chrono::steady_clock::now() + 1h);
    auto dropper = spawn([](Sender<int> s) -> Task<void> {
      co_await yield_now();
      (void)s;
    }(std::move(tx)));
    EXPECT_EQ(co_await wait_any(far, rx), 1u);
    EXPECT_TRUE(rx.is_ended());
    co_await dropper.join();
  });
}

TEST(WaitAny, AbortedWaiterUnregistersFromItsSources) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    Timer timer(std::chrono::steady_clock::now() + 10ms);
    auto doomed = spawn([](Receiver<int>& r, Timer& t) -> Task<void> {
      (void)co_await wait_any(r, t);
      ADD_FAILURE() << "aborted waiter resumed";
    }(rx, timer));
    co_await settle();
    doomed.abort();
    co_await doomed.join();
    EXPECT_TRUE(co_await tx.send(1));
    co_await timer.wait();  // the timer fires with nobody but us waiting on it
    co_await settle();
    EXPECT_EQ(rx.try_recv(), 1);
  });
}

TEST(Timer, WaitReturnsAtOnceForPastDeadlineAndLaterForFutureOne) {
  run([&]() -> Task<void> {
    Timer past(std::chrono::steady_clock::now() - 1s);
    EXPECT_TRUE(past.is_ready());
    co_await past.wait();
    const auto start = std::chrono::steady_clock::now();
    Timer soon = Timer::after(15ms);
    co_await soon.wait();
    EXPECT_GE(std::chrono::steady_clock::now(), start + 15ms);
  });
}

// A waiter armed for one deadline wakes at the moved one: sooner when it moved earlier, and not
// before it when it moved later.
TEST(Timer, MovedDeadlineHoldsForAnArmedWait) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    const auto start = std::chrono::steady_clock::now();
    Timer timer(start + 1h);
    auto waiter = spawn([](Timer& t) -> Task<void> { co_await t.wait(); }(timer));
    co_await settle();
    timer.set_deadline(start + 10ms);
    co_await waiter.join();
    const auto woken = std::chrono::steady_clock::now();
    EXPECT_GE(woken, start + 10ms);
    EXPECT_LT(woken, start + 10min);

    timer.set_deadline(woken + 10ms);  // armed there by this wait
    Timer early(woken + 1ms);
    EXPECT_EQ(co_await wait_any(rx, early, timer), 1u);
    timer.set_deadline(woken + 40ms);  // the wait armed for woken + 10ms stays
    EXPECT_EQ(co_await wait_any(rx, timer), 1u);
    EXPECT_GE(std::chrono::steady_clock::now(), woken + 40ms);
  });
}

TEST(Timer, DestroyingAnArmedTimerIsSafe) {
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    {
      Timer timer = Timer::after(1h);
      auto waiter = spawn([](Timer& t) -> Task<void> { co_await t.wait(); }(timer));
      co_await settle();
      waiter.abort();
      co_await waiter.join();
    }  // armed asio wait outlives the Timer
    co_await settle();
  });
}

}  // namespace
}  // namespace tarnel::runtime
