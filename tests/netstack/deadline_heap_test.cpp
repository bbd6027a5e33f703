#include "netstack/deadline_heap.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "netstack/rng.hpp"

namespace tarnel::netstack {
namespace {

// Random deadlines set, moved both ways and taken out, against a plain map of what each handle
// should have: the earliest and the due handles must agree after every step.
TEST(DeadlineHeap, AgreesWithAPlainMapThroughRandomMoves) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    Rng rng(seed);
    DeadlineHeap heap;
    std::map<std::size_t, Instant> expected;
    for (int step = 0; step < 2000; ++step) {
      const std::size_t handle = rng.next_u64() % 48;
      if (rng.next_u64() % 4 == 0) {
        heap.set(handle, std::nullopt);
        expected.erase(handle);
      } else {
        const auto at = static_cast<Instant>(rng.next_u64() % 100);  // many ties
        heap.set(handle, at);
        expected[handle] = at;
      }
      std::optional<Instant> earliest;
      for (const auto& [h, at] : expected) earliest = std::min(earliest.value_or(at), at);
      ASSERT_EQ(heap.earliest(), earliest);

      const auto now = static_cast<Instant>(rng.next_u64() % 100);
      std::vector<std::size_t> due;
      heap.due(now, due);
      std::sort(due.begin(), due.end());
      std::vector<std::size_t> expected_due;
      for (const auto& [h, at] : expected) {
        if (at <= now) expected_due.push_back(h);
      }
      ASSERT_EQ(due, expected_due);
    }
  }
}

}  // namespace
}  // namespace tarnel::netstack
