// A task that moves a by-value parameter into a local before its first wait and then waits in a
// loop: the shape g++ 12's optimiser got wrong (it freed frame memory still in use).

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "runtime/channel.hpp"
#include "support.hpp"

namespace tarnel::runtime {
namespace {

using Bytes = std::vector<unsigned char>;

Task<void> consume(Receiver<Bytes> param, std::size_t* total) {
  Receiver<Bytes> chunks = std::move(param);
  while (std::optional<Bytes> chunk = co_await chunks.recv()) *total += chunk->size();
}

TEST(ParameterMove, AMovedParameterSurvivesTheWaitsThatFollow) {
  std::size_t total = 0;
  testing::run([&]() -> Task<void> {
    auto [sender, receiver] = bounded_channel<Bytes>(4);
    auto consumer = spawn(consume(std::move(receiver), &total));
    for (std::size_t n = 1; n <= 20; ++n) EXPECT_TRUE(co_await sender.send(Bytes(n)));
    { auto gone = std::move(sender); }
    co_await consumer.join();
  });
  EXPECT_EQ(total, 210u);
}

}  // namespace
}  // namespace tarnel::runtime
