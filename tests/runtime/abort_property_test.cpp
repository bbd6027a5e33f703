// Seeded random schedules of senders and permit takers, some aborted at random points: whatever
// the interleaving, no slot or permit may be lost, and what arrives keeps each sender's order.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "support.hpp"

namespace tarnel::runtime {
namespace {

using testing::run;

constexpr std::size_t capacity = 3;
constexpr int senders = 6;
constexpr int items_per_sender = 40;

struct Item {
  int sender;
  int sequence;
};

Task<void> send_all(Sender<Item> tx, int sender, std::uint32_t seed) {
  std::minstd_rand rng(seed);
  for (int i = 0; i < items_per_sender; ++i) {
    if (rng() % 3 == 0) co_await yield_now();
    if (rng() % 4 == 0) {
      auto reserved = tx.try_reserve();
      if (auto* permit = std::get_if<SendPermit<Item>>(&reserved)) {
        if (rng() % 5 == 0) continue;  // dropped unused: that item is skipped
        std::move(*permit).send(Item{sender, i});
        continue;
      }
    }
    if (!co_await tx.send(Item{sender, i})) co_return;
  }
}

Task<void> channel_schedule(std::uint32_t seed) {
  std::minstd_rand rng(seed);
  auto [tx, rx] = bounded_channel<Item>(capacity);
  std::vector<JoinHandle> tasks;
  for (int s = 0; s < senders; ++s) tasks.push_back(spawn(send_all(tx, s, seed * 31 + s)));
  { auto drop = std::move(tx); }
  std::map<int, int> last_seen;
  for (int step = 0; step < 10 * senders * items_per_sender; ++step) {
    if (rng() % 7 == 0) tasks[rng() % tasks.size()].abort();
    if (rng() % 2 == 0) co_await yield_now();
    auto item = rx.try_recv();
    if (!item) {
      if (rx.is_ended()) break;
      continue;
    }
    auto [it, fresh] = last_seen.emplace(item->sender, item->sequence);
    if (!fresh) {
      EXPECT_GT(item->sequence, it->second) << "sender " << item->sender;
      it->second = item->sequence;
    }
  }
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) co_await task.join();
  while (rx.try_recv()) {
  }
  EXPECT_TRUE(rx.is_ended());
}

TEST(AbortProperty, ChannelLosesNoSlotAndKeepsPerSenderOrder) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    run([seed]() -> Task<void> { co_await channel_schedule(seed); }, std::chrono::seconds(2));
  }
}

// After the random schedule every slot must be free again: all reservations, handed slots and
// waiters of aborted senders were given back.
Task<void> slots_come_back(std::uint32_t seed) {
  std::minstd_rand rng(seed);
  auto [tx, rx] = bounded_channel<Item>(capacity);
  std::vector<JoinHandle> tasks;
  for (int s = 0; s < senders; ++s) tasks.push_back(spawn(send_all(tx, s, seed * 17 + s)));
  for (int step = 0; step < 200; ++step) {
    if (rng() % 5 == 0) tasks[rng() % tasks.size()].abort();
    co_await yield_now();
    if (rng() % 2 == 0) (void)rx.try_recv();
  }
  for (auto& task : tasks) task.abort();
  for (auto& task : tasks) co_await task.join();
  while (rx.try_recv()) {
  }
  std::vector<SendPermit<Item>> permits;
  for (std::size_t i = 0; i < capacity; ++i) {
    auto reserved = tx.try_reserve();
    EXPECT_TRUE(std::holds_alternative<SendPermit<Item>>(reserved)) << "slot " << i;
    if (auto* permit = std::get_if<SendPermit<Item>>(&reserved))
      permits.push_back(std::move(*permit));
  }
  EXPECT_EQ(std::get<ReserveError>(tx.try_reserve()), ReserveError::Full);
}

TEST(AbortProperty, ChannelSlotsAllComeBackAfterAborts) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    run([seed]() -> Task<void> { co_await slots_come_back(seed); }, std::chrono::seconds(2));
  }
}

// Permits held across a wait are given back by a guard, so an abort anywhere, while waiting for
// permits, just after they were granted, or while holding them, must leave the count whole.
class Held {
 public:
  Held(std::shared_ptr<Semaphore> sem, std::size_t n) : sem_(std::move(sem)), n_(n) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { sem_->release(n_); }

 private:
  std::shared_ptr<Semaphore> sem_;
  std::size_t n_;
};

Task<void> take_and_give_back(std::shared_ptr<Semaphore> sem, std::uint32_t seed) {
  std::minstd_rand rng(seed);
  for (int round = 0; round < 30; ++round) {
    const std::size_t n = 1 + rng() % 4;
    co_await sem->acquire(n);
    Held held(sem, n);
    for (auto i = rng() % 3; i > 0; --i) co_await yield_now();
  }
}

Task<void> semaphore_schedule(std::uint32_t seed) {
  constexpr std::size_t permits = 5;
  std::minstd_rand rng(seed);
  auto sem = std::make_shared<Semaphore>(permits);
  std::vector<JoinHandle> tasks;
  for (int t = 0; t < 6; ++t) tasks.push_back(spawn(take_and_give_back(sem, seed * 13 + t)));
  for (int step = 0; step < 100; ++step) {
    if (rng() % 6 == 0) tasks[rng() % tasks.size()].abort();
    co_await yield_now();
  }
  for (auto& task : tasks) co_await task.join();
  EXPECT_EQ(sem->available(), permits);
}

TEST(AbortProperty, SemaphorePermitsAllComeBack) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    run([seed]() -> Task<void> { co_await semaphore_schedule(seed); }, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace tarnel::runtime
