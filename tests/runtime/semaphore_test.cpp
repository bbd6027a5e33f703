#include "runtime/semaphore.hpp"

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

Task<void> take(std::shared_ptr<Semaphore> sem, std::size_t n, std::string name,
                std::vector<std::string>& log) {
  co_await sem->acquire(n);
  log.push_back(name);
}

TEST(Semaphore, ImmediateAcquireAndRelease) {
  run([&]() -> Task<void> {
    Semaphore sem(10);
    co_await sem.acquire(4);
    co_await sem.acquire(6);
    EXPECT_EQ(sem.available(), 0u);
    sem.release(3);
    EXPECT_EQ(sem.available(), 3u);
    co_await sem.acquire(0);
  });
}

TEST(Semaphore, BigWaiterBlocksSmallerLaterOnesAndReleaseWakesInOrder) {
  std::vector<std::string> log;
  run([&]() -> Task<void> {
    auto sem = std::make_shared<Semaphore>(2);
    auto big = spawn(take(sem, 5, "big", log));
    co_await settle();
    auto small = spawn(take(sem, 1, "small", log));  // would fit, but is behind big
    auto medium = spawn(take(sem, 2, "medium", log));
    co_await settle();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(sem->available(), 2u);
    sem->release(3);  // 5: big goes, nothing left for the others
    co_await settle();
    EXPECT_EQ(log, (std::vector<std::string>{"big"}));
    sem->release(3);  // 3: small then medium
    co_await small.join();
    co_await medium.join();
    EXPECT_EQ(log, (std::vector<std::string>{"big", "small", "medium"}));
    EXPECT_EQ(sem->available(), 0u);
    co_await big.join();
  });
}

TEST(Semaphore, AbortOfFrontWaiterLetsTheNextGo) {
  std::vector<std::string> log;
  run([&]() -> Task<void> {
    auto sem = std::make_shared<Semaphore>(1);
    auto big = spawn(take(sem, 4, "big", log));
    co_await settle();
    auto small = spawn(take(sem, 1, "small", log));
    co_await settle();
    EXPECT_TRUE(log.empty());
    big.abort();
    co_await big.join();
    co_await small.join();
    EXPECT_EQ(log, (std::vector<std::string>{"small"}));
    EXPECT_EQ(sem->available(), 0u);
  });
}

TEST(Semaphore, PermitsGrantedToAbortedWaiterComeBack) {
  std::vector<std::string> log;
  run([&]() -> Task<void> {
    auto sem = std::make_shared<Semaphore>(0);
    auto first = spawn(take(sem, 3, "first", log));
    co_await settle();
    auto second = spawn(take(sem, 3, "second", log));
    co_await settle();
    sem->release(3);  // granted to `first`, which has not resumed yet
    first.abort();
    co_await first.join();
    co_await second.join();
    EXPECT_EQ(log, (std::vector<std::string>{"second"}));
    EXPECT_EQ(sem->available(), 0u);
  });
}

}  // namespace
}  // namespace tarnel::runtime
