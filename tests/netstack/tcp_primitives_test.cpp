// Sequence numbers, the byte ring, the out-of-order range table and the random generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "netstack/ring.hpp"
#include "netstack/rng.hpp"
#include "netstack/seq.hpp"
#include "netstack/tcp/reassembly.hpp"

namespace tarnel::netstack {
namespace {

TEST(SeqNum, OrdersAcrossTheWrap) {
  struct Case {
    std::uint32_t a, b;
    bool less;
  };
  const Case cases[] = {
      {1, 2, true},
      {2, 1, false},
      {0xFFFFFFF0u, 0x10, true},  // b has wrapped past zero
      {0x10, 0xFFFFFFF0u, false},
      {0, 0x7FFFFFFF, true},
      {0x7FFFFFFF, 0, false},
      {5, 5, false},
  };
  for (const Case& c : cases) {
    SeqNum a{c.a}, b{c.b};
    EXPECT_EQ(a < b, c.less) << c.a << " < " << c.b;
    EXPECT_EQ(b > a, c.less) << c.a << " < " << c.b;
    EXPECT_EQ(a <= b, c.less || c.a == c.b);
  }
  EXPECT_EQ(SeqNum{0x10}.since(SeqNum{0xFFFFFFF0u}), 0x20);
  EXPECT_EQ(SeqNum{0x10}.distance_from(SeqNum{0xFFFFFFF0u}), 0x20u);
  EXPECT_EQ((SeqNum{0xFFFFFFFFu} + 2).value, 1u);
}

TEST(SeqNum, WindowTestIsHalfOpenAndWraps) {
  struct Case {
    std::uint32_t x, start, size;
    bool inside;
  };
  const Case cases[] = {
      {100, 100, 10, true},
      {109, 100, 10, true},
      {110, 100, 10, false},
      {99, 100, 10, false},
      {100, 100, 0, false},
      {2, 0xFFFFFFFEu, 8, true},
      {0xFFFFFFFDu, 0xFFFFFFFEu, 8, false},
      {6, 0xFFFFFFFEu, 8, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SeqNum{c.x}.in_window(SeqNum{c.start}, c.size), c.inside)
        << c.x << " in [" << c.start << ", +" << c.size << ")";
  }
}

std::string text(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ByteRing, FrontIsContiguousAcrossTheWrap) {
  ByteRing ring(8);
  EXPECT_EQ(ring.write(bytes("abcdef")), 6u);
  ring.consume(4);
  EXPECT_EQ(ring.write(bytes("ghijklmn")), 6u);  // only 6 free
  EXPECT_EQ(ring.size(), 8u);
  EXPECT_EQ(ring.free_space(), 0u);
  EXPECT_EQ(text(ring.front(100)), "efgh");  // up to the end of storage
  auto [head, tail] = ring.read_at(1, 6);
  EXPECT_EQ(text(head), "fgh");
  EXPECT_EQ(text(tail), "ijk");
  ring.consume(4);
  EXPECT_EQ(text(ring.front(100)), "ijkl");
  ring.consume(4);
  EXPECT_TRUE(ring.empty());
}

TEST(ByteRing, WriteAtOffsetThenCommit) {
  ByteRing ring(8);
  ring.write(bytes("ab"));
  EXPECT_EQ(ring.write_at(2, bytes("efgh")), 4u);  // bytes 4..7, past a gap of two
  EXPECT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring.write_at(0, bytes("cd")), 2u);
  ring.commit(6);
  EXPECT_EQ(text(ring.front(8)), "abcdefgh");
  ring.consume(3);
  EXPECT_EQ(ring.write_at(1, bytes("xyzw")), 2u);  // cut at the capacity
  EXPECT_EQ(ring.write_at(3, bytes("q")), 0u);
}

TEST(ByteRing, BytesPastTheBackSurviveEmptyingTheFront) {
  ByteRing ring(8);
  ring.write(bytes("abcd"));
  ring.write_at(2, bytes("gh"));  // out of order, two bytes past the back
  ring.consume(4);                // the reader empties the ring meanwhile
  ring.write_at(0, bytes("ef"));
  ring.commit(4);
  EXPECT_EQ(text(ring.front(8)), "efgh");
}

// A released block comes back to the next ring of its size, cleared however much of it was
// written (a few bytes, past the hand-cleared part, or all of it across the wrap).
TEST(ByteRing, ReusedBlockIsZeroed) {
  constexpr std::size_t size = 4 * mapped_block_min;
  for (const std::size_t written :
       {std::size_t{100}, detail::BlockCache::clean_limit + 5000, size}) {
    SCOPED_TRACE(written);
    const std::uint8_t* block = nullptr;
    {
      ByteRing ring(size);
      const std::vector<std::uint8_t> ones(size, 0xff);
      ring.write(std::span(ones).first(written / 2));
      ring.consume(written / 2);
      ring.write(std::span(ones).first(written));  // the full-size write wraps
      block = ring.front(1).data() - written / 2;
    }
    ByteRing again(size);
    std::vector<std::uint8_t> zeros(size, 0);
    again.commit(size);  // the whole block becomes readable, as it was handed out
    auto [head, tail] = again.read_at(0, size);
    EXPECT_EQ(head.data(), block);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), zeros.begin()));
    EXPECT_TRUE(tail.empty());
  }
}

TEST(ByteRing, BlockCacheKeepsABoundedNumber) {
  constexpr std::size_t size = 2 * mapped_block_min;
  {
    std::vector<ByteRing> rings;
    for (std::size_t i = 0; i < detail::BlockCache::capacity + 8; ++i) rings.emplace_back(size);
  }
  EXPECT_EQ(detail::block_cache().size(), detail::BlockCache::capacity);
}

TEST(ByteRing, ZeroCapacityHoldsNothing) {
  ByteRing ring(0);
  EXPECT_EQ(ring.write(bytes("a")), 0u);
  EXPECT_TRUE(ring.front(4).empty());
  ByteRing moved = std::move(ring);
  EXPECT_EQ(moved.capacity(), 0u);
}

TEST(Reassembly, MergesAndAdvances) {
  Reassembly r;
  EXPECT_TRUE(r.add(SeqNum{20}, SeqNum{30}));
  EXPECT_TRUE(r.add(SeqNum{40}, SeqNum{50}));
  EXPECT_TRUE(r.add(SeqNum{30}, SeqNum{35}));  // touches the first
  EXPECT_EQ(r.count(), 2u);
  EXPECT_TRUE(r.add(SeqNum{33}, SeqNum{45}));  // bridges both
  EXPECT_EQ(r.count(), 1u);
  EXPECT_EQ(r.advance(SeqNum{10}).value, 10u);  // still a hole at 10..20
  EXPECT_EQ(r.advance(SeqNum{25}).value, 50u);
  EXPECT_TRUE(r.empty());
}

TEST(Reassembly, FullTableRefusesOnlyNewRanges) {
  Reassembly r;
  for (std::uint32_t i = 0; i < Reassembly::max_ranges; ++i) {
    ASSERT_TRUE(r.add(SeqNum{100 + 10 * i}, SeqNum{105 + 10 * i}));
  }
  EXPECT_FALSE(r.add(SeqNum{500}, SeqNum{510}));
  EXPECT_TRUE(r.add(SeqNum{105}, SeqNum{110}));  // joins two ranges
  EXPECT_EQ(r.count(), Reassembly::max_ranges - 1);
  EXPECT_EQ(r.advance(SeqNum{0xFFFFFFF0u}).value, 0xFFFFFFF0u);  // before all of them
}

TEST(Reassembly, WorksAcrossTheWrap) {
  Reassembly r;
  EXPECT_TRUE(r.add(SeqNum{0xFFFFFFF8u}, SeqNum{8}));
  EXPECT_EQ(r.advance(SeqNum{0xFFFFFFF0u}).value, 0xFFFFFFF0u);
  EXPECT_EQ(r.advance(SeqNum{0xFFFFFFF8u}).value, 8u);
}

TEST(Rng, SameSeedSameSequence) {
  Rng a(7), b(7), c(8);
  std::uint64_t x = a.next_u64();
  EXPECT_EQ(x, b.next_u64());
  EXPECT_NE(x, c.next_u64());
  EXPECT_NE(a.next_u32(), a.next_u32());
}

}  // namespace
}  // namespace tarnel::netstack
