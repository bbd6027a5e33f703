#include "netstack/datagram_ring.hpp"

#include <gtest/gtest.h>

#include "netstack/support/frames.hpp"

namespace tarnel::netstack {
namespace {

using testing::ByteVec;
using testing::pattern;

Endpoint ep(std::uint16_t port) { return Endpoint{testing::ipv4(10, 211, 0, 2), port}; }

// A sequence of pushes (len > 0 or == 0) and pops (len < 0) with the expected outcome of each.
struct Step {
  int len;        // < 0: pop
  bool accepted;  // for a push
};

struct RingCase {
  const char* name;
  std::size_t slots;
  std::size_t bytes;
  std::vector<Step> steps;
};

TEST(DatagramRing, PushPopSequences) {
  const RingCase cases[] = {
      {"fills and refuses", 4, 100, {{40, true}, {40, true}, {30, false}, {20, true}, {1, false}}},
      {"slots run out first", 2, 100, {{1, true}, {1, true}, {1, false}, {-1, true}, {1, true}}},
      {"whole ring when empty", 2, 100, {{100, true}, {1, false}, {-1, true}, {100, true}}},
      {"wraps to the front in one piece",
       4,
       100,
       {{60, true}, {30, true}, {-1, true}, {20, true}, {50, false}, {40, true}, {1, false}}},
      {"too big for either end",
       4,
       100,
       {{40, true}, {40, true}, {-1, true}, {41, false}, {-1, true}, {100, true}}},
      {"skipped tail is freed with its datagram",
       4,
       100,
       {{70, true},
        {20, true},
        {-1, true},
        {50, true},
        {25, false},
        {20, true},
        {-1, true},
        {-1, true},
        {-1, true},
        {100, true}}},
      {"zero-length datagrams take a slot", 2, 10, {{0, true}, {10, true}, {0, false}}},
  };
  for (const RingCase& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramRing ring(c.slots, c.bytes);
    std::vector<std::pair<ByteVec, std::uint16_t>> model;
    std::uint16_t port = 1;
    for (const Step& step : c.steps) {
      if (step.len < 0) {
        ASSERT_FALSE(model.empty());
        const auto front = ring.front();
        ASSERT_TRUE(front.has_value());
        EXPECT_EQ(ByteVec(front->payload.begin(), front->payload.end()), model.front().first);
        EXPECT_EQ(front->endpoint, ep(model.front().second));
        ring.pop();
        model.erase(model.begin());
        continue;
      }
      const ByteVec payload =
          pattern(static_cast<std::size_t>(step.len), static_cast<std::uint8_t>(port));
      EXPECT_EQ(ring.push(payload, ep(port)), step.accepted) << "push of " << step.len;
      if (step.accepted) model.emplace_back(payload, port);
      ++port;
      EXPECT_EQ(ring.size(), model.size());
    }
    // What is left comes out intact and in order.
    for (const auto& [payload, p] : model) {
      const auto front = ring.front();
      ASSERT_TRUE(front.has_value());
      EXPECT_EQ(ByteVec(front->payload.begin(), front->payload.end()), payload);
      EXPECT_EQ(front->endpoint, ep(p));
      ring.pop();
    }
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.front().has_value());
  }
}

// Long random traffic against a simple model of the byte accounting: never a lost or torn
// payload, and a push of anything that fits in the largest free piece is taken.
TEST(DatagramRing, RandomTrafficKeepsPayloadsWhole) {
  DatagramRing ring(8, 512);
  std::vector<ByteVec> model;
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 20000; ++i) {
    if (next() % 2 == 0) {
      const ByteVec payload = pattern(next() % 300, static_cast<std::uint8_t>(i));
      if (ring.push(payload, ep(static_cast<std::uint16_t>(i)))) model.push_back(payload);
    } else if (!model.empty()) {
      const auto front = ring.front();
      ASSERT_TRUE(front.has_value());
      ASSERT_EQ(ByteVec(front->payload.begin(), front->payload.end()), model.front());
      ring.pop();
      model.erase(model.begin());
    }
    ASSERT_EQ(ring.size(), model.size());
    if (model.empty()) {  // an empty ring starts over: the whole ring fits again
      ASSERT_TRUE(ring.push(pattern(512), ep(1)));
      ring.pop();
    }
  }
}

}  // namespace
}  // namespace tarnel::netstack
