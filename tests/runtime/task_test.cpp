#include "runtime/task.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_any.hpp"
#include "support.hpp"

namespace tarnel::runtime {
namespace {

using testing::DropProbe;
using testing::run;
using testing::settle;

Task<int> add_one(int x) {
  co_await yield_now();
  co_return x + 1;
}

Task<std::string> nested(int depth) {
  if (depth == 0) co_return std::string("leaf");
  std::string below = co_await nested(depth - 1);
  co_return below + "+" + std::to_string(co_await add_one(depth));
}

TEST(Task, AwaitedTasksReturnValuesThroughNesting) {
  std::string result;
  run([&]() -> Task<void> { result = co_await nested(2); });
  EXPECT_EQ(result, "leaf+2+3");
}

TEST(Task, SpawnedTaskFirstRunsWhenSpawnerWaits) {
  std::vector<std::string> log;
  run([&]() -> Task<void> {
    auto handle = spawn([](std::vector<std::string>& l) -> Task<void> {
      l.push_back("child");
      co_return;
    }(log));
    log.push_back("spawner before wait");
    co_await handle.join();
    log.push_back("joined");
    EXPECT_TRUE(handle.is_finished());
  });
  EXPECT_EQ(log, (std::vector<std::string>{"spawner before wait", "child", "joined"}));
}

// A task parked on a channel that never delivers: the wait abort must cut.
Task<void> wait_forever(Receiver<int>& rx, bool* dropped, bool* resumed) {
  DropProbe probe(dropped);
  auto value = co_await rx.recv();
  *resumed = true;  // never reached when aborted
  (void)value;
}

TEST(Task, AbortStopsTaskAtItsWaitAndReleasesLocals) {
  bool dropped = false;
  bool resumed = false;
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    auto handle = spawn(wait_forever(rx, &dropped, &resumed));
    co_await settle();
    EXPECT_FALSE(dropped);
    handle.abort();
    EXPECT_FALSE(handle.is_finished());  // takes effect when the runtime next runs tasks
    // A value sent after the abort must not resume the task.
    co_await tx.send(7);
    co_await handle.join();
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(dropped);
    co_await settle();
  });
  EXPECT_FALSE(resumed);
}

TEST(Task, AbortBeforeFirstRunNeverRunsTheTask) {
  bool ran = false;
  bool dropped = false;
  run([&]() -> Task<void> {
    auto handle = spawn([](bool* r, DropProbe) -> Task<void> {
      *r = true;
      co_return;
    }(&ran, DropProbe(&dropped)));
    handle.abort();
    co_await handle.join();
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(dropped);
}

TEST(Task, AbortOfFinishedTaskAndDoubleAbortDoNothing) {
  int runs = 0;
  run([&]() -> Task<void> {
    auto handle = spawn([](int& n) -> Task<void> {
      ++n;
      co_return;
    }(runs));
    co_await handle.join();
    handle.abort();
    handle.abort();
    co_await handle.join();
    EXPECT_TRUE(handle.is_finished());

    auto [tx, rx] = bounded_channel<int>(1);
    bool dropped = false;
    bool resumed = false;
    auto waiting = spawn(wait_forever(rx, &dropped, &resumed));
    co_await settle();
    waiting.abort();
    waiting.abort();
    co_await waiting.join();
    EXPECT_TRUE(dropped);
  });
  EXPECT_EQ(runs, 1);
}

TEST(Task, SeveralJoinersAllCompleteOnAbort) {
  int joined = 0;
  run([&]() -> Task<void> {
    auto [tx, rx] = bounded_channel<int>(1);
    bool dropped = false;
    bool resumed = false;
    auto target = std::make_shared<JoinHandle>(spawn(wait_forever(rx, &dropped, &resumed)));
    std::vector<JoinHandle> joiners;
    for (int i = 0; i < 3; ++i) {
      joiners.push_back(spawn([](std::shared_ptr<JoinHandle> t, int& n) -> Task<void> {
        co_await t->join();
        ++n;
      }(target, joined)));
    }
    co_await settle();
    EXPECT_EQ(joined, 0);
    target->abort();
    for (auto& j : joiners) co_await j.join();
  });
  EXPECT_EQ(joined, 3);
}

TEST(Task, DroppedHandleDetachesTheTask) {
  bool done = false;
  run([&]() -> Task<void> {
    {
      auto handle = spawn([](bool& d) -> Task<void> {
        co_await yield_now();
        co_await yield_now();
        d = true;
      }(done));
    }
    co_await settle();
  });
  EXPECT_TRUE(done);
}

TEST(Task, RuntimeDestructionDestroysLiveTasks) {
  bool parked_dropped = false;
  bool unstarted_dropped = false;
  bool resumed = false;
  {
    Runtime runtime;
    auto [tx, rx] = bounded_channel<int>(1);
    runtime.block_on([&]() -> Task<void> {
      spawn(wait_forever(rx, &parked_dropped, &resumed));
      co_await settle();
      // Spawned but never run: block_on returns before it gets a turn.
      spawn([](DropProbe) -> Task<void> { co_return; }(DropProbe(&unstarted_dropped)));
    }());
    EXPECT_EQ(runtime.live_tasks(), 2u);
    EXPECT_FALSE(parked_dropped);
  }
  EXPECT_TRUE(parked_dropped);
  EXPECT_TRUE(unstarted_dropped);
  EXPECT_FALSE(resumed);
}

TEST(Task, YieldNowLetsOtherTasksRun) {
  std::string log;
  run([&]() -> Task<void> {
    auto make = [&log](char c) -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        log.push_back(c);
        co_await yield_now();
      }
    };
    auto a = spawn(make('a'));
    auto b = spawn(make('b'));
    co_await a.join();
    co_await b.join();
  });
  EXPECT_EQ(log, "ababab");
}

// Each task always finds an item waiting; without the budget one would run to its end first.
TEST(Task, CooperativeBudgetInterleavesTasksThatNeverWait) {
  constexpr int items = 1000;
  std::string log;
  run([&]() -> Task<void> {
    auto consume = [&log](char name, Receiver<int> rx) -> Task<void> {
      while (auto item = co_await rx.recv()) log.push_back(name);
    };
    auto [tx_a, rx_a] = unbounded_channel<int>();
    auto [tx_b, rx_b] = unbounded_channel<int>();
    for (int i = 0; i < items; ++i) {
      EXPECT_TRUE(tx_a.send(i));
      EXPECT_TRUE(tx_b.send(i));
    }
    {
      auto drop_a = std::move(tx_a);
      auto drop_b = std::move(tx_b);
    }
    auto a = spawn(consume('a', std::move(rx_a)));
    auto b = spawn(consume('b', std::move(rx_b)));
    co_await a.join();
    co_await b.join();
  });
  ASSERT_EQ(log.size(), 2u * items);
  int switches = 0;
  for (std::size_t i = 1; i < log.size(); ++i) switches += log[i] != log[i - 1] ? 1 : 0;
  EXPECT_GE(switches, 10);
  EXPECT_NE(log.substr(0, 2 * detail::coop_budget).find('b'), std::string::npos);
}

TEST(Task, CooperativeBudgetAppliesInsideWaitAny) {
  int ticks = 0;
  bool stop_seen = false;
  run([&]() -> Task<void> {
    auto [tx, rx] = unbounded_channel<int>();
    auto [stop_tx, stop_rx] = bounded_channel<int>(1);
    for (int i = 0; i < 2000; ++i) EXPECT_TRUE(tx.send(i));
    // The other task only gets a turn if the busy loop gives way.
    auto stopper = spawn([](Sender<int> s) -> Task<void> { co_await s.send(1); }(stop_tx));
    for (int i = 0; i < 2000 && !stop_seen; ++i) {
      const std::size_t which = co_await wait_any(rx, stop_rx);
      if (which == 0) {
        EXPECT_TRUE(rx.try_recv().has_value());
        ++ticks;
      } else {
        stop_seen = true;
      }
    }
    co_await stopper.join();
  });
  EXPECT_TRUE(stop_seen);
  EXPECT_LT(ticks, 2000);
}

// Tasks left over from one block_on go on in the next one on the same runtime.
TEST(Runtime, BlockOnCanRunAgainAndLeftoverTasksContinue) {
  Runtime runtime;
  auto [tx, rx] = unbounded_channel<int>();
  runtime.block_on([](UnboundedSender<int> sender) -> Task<void> {
    spawn([](UnboundedSender<int> s) -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(s.send(i));
        co_await yield_now();
      }
    }(std::move(sender)));
    co_return;
  }(std::move(tx)));
  std::vector<int> got;
  runtime.block_on([](Receiver<int>& r, std::vector<int>& out) -> Task<void> {
    EXPECT_EQ(&Runtime::current(), Runtime::current_or_null());
    while (auto v = co_await r.recv()) out.push_back(*v);
  }(rx, got));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(runtime.live_tasks(), 0u);
}

// Every descriptor number the limit allows is taken: the reactor cannot be made, and the
// constructor says so by std::system_error instead of failing later inside a task.
TEST(Runtime, ConstructionFailsWithSystemErrorWhenNoDescriptorIsLeft) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks need free descriptors";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  int code = 0;
  try {
    Runtime runtime;
  } catch (const std::system_error& e) {
    code = e.code().value();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(code, EMFILE);
  EXPECT_EQ(Runtime::current_or_null(), nullptr);
  Runtime usable;  // and nothing was left half-made
  EXPECT_EQ(&Runtime::current(), &usable);
}

}  // namespace
}  // namespace tarnel::runtime
