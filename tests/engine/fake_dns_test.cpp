// The fake pool: the whole cycle of offsets, displacement, and the wrap of a base near the top.

#include "engine/fake_dns.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::engine {
namespace {

std::string name(std::uint32_t i) { return std::string("n").append(std::to_string(i)); }

// The two maps are each other's inverse.
void expect_inverse(const FakeDns& fake) {
  ASSERT_EQ(fake.by_name.size(), fake.by_addr.size());
  for (const auto& [key, addr] : fake.by_name) {
    auto it = fake.by_addr.find(addr);
    ASSERT_NE(it, fake.by_addr.end()) << key;
    EXPECT_EQ(it->second, key);
  }
}

TEST(FakeDns, StartsEmptyAtOffsetOne) {
  const FakeDns fake({10, 212, 0, 0});
  EXPECT_TRUE(fake.by_name.empty());
  EXPECT_TRUE(fake.by_addr.empty());
  EXPECT_EQ(fake.base, 0x0AD40000u);
  EXPECT_EQ(fake.next_offset, 1u);
}

TEST(FakeDns, WholeCycleThenDisplacement) {
  FakeDns fake({10, 212, 0, 0});
  for (std::uint32_t i = 0; i < max_fake_offset; ++i) {
    ASSERT_EQ(fake_address(fake, name(i)), Ipv4Addr::from_u32(0x0AD40000u + i + 1)) << i;
  }
  EXPECT_EQ(fake_address(fake, name(max_fake_offset - 1)), (Ipv4Addr{{10, 212, 255, 254}}));
  EXPECT_EQ(fake.by_name.size(), max_fake_offset);
  EXPECT_FALSE(name_for_address(fake, {10, 212, 0, 0}));
  EXPECT_FALSE(name_for_address(fake, {10, 212, 255, 255}));
  EXPECT_EQ(fake.next_offset, 1u);

  // The 65,535th new name takes the first address; the first name is forgotten.
  EXPECT_EQ(fake_address(fake, "late"), (Ipv4Addr{{10, 212, 0, 1}}));
  EXPECT_EQ(name_for_address(fake, {10, 212, 0, 1}), "late");
  EXPECT_FALSE(fake.by_name.contains(name(0)));
  // Asked again, the first name is new: it takes the next address from the second name.
  EXPECT_EQ(fake_address(fake, name(0)), (Ipv4Addr{{10, 212, 0, 2}}));
  EXPECT_FALSE(fake.by_name.contains(name(1)));
  EXPECT_EQ(name_for_address(fake, {10, 212, 0, 2}), name(0));
  EXPECT_EQ(fake.by_name.size(), max_fake_offset);
  expect_inverse(fake);
}

// Asking again keeps the address and does not put off the name's turn to be displaced.
TEST(FakeDns, AskingAgainChangesNothing) {
  FakeDns fake({10, 212, 0, 0});
  EXPECT_EQ(fake_address(fake, "first"), (Ipv4Addr{{10, 212, 0, 1}}));
  for (std::uint32_t i = 1; i < max_fake_offset; ++i) {
    fake_address(fake, name(i));
    if (i % 1000 == 0) {
      ASSERT_EQ(fake_address(fake, "first"), (Ipv4Addr{{10, 212, 0, 1}}));
    }
  }
  EXPECT_EQ(fake.next_offset, 1u);
  EXPECT_EQ(fake_address(fake, "first"), (Ipv4Addr{{10, 212, 0, 1}}));
  EXPECT_EQ(fake.next_offset, 1u);
  fake_address(fake, "new");
  EXPECT_FALSE(fake.by_name.contains("first"));
  EXPECT_EQ(name_for_address(fake, {10, 212, 0, 1}), "new");
}

TEST(FakeDns, BaseNearTheTopWraps) {
  FakeDns fake({255, 255, 255, 0});
  struct Expect {
    std::uint32_t nth;  // 1 for the first new name
    Ipv4Addr addr;
  };
  const Expect expected[] = {{1, {255, 255, 255, 1}},   {255, {255, 255, 255, 255}},
                             {256, {0, 0, 0, 0}},       {257, {0, 0, 0, 1}},
                             {65534, {0, 0, 254, 254}}, {65535, {255, 255, 255, 1}}};
  std::size_t next = 0;
  for (std::uint32_t n = 1; n <= 65535; ++n) {
    const Ipv4Addr addr = fake_address(fake, name(n));
    if (next < std::size(expected) && expected[next].nth == n) {
      EXPECT_EQ(addr, expected[next].addr) << n;
      ++next;
    }
  }
  EXPECT_EQ(next, std::size(expected));
  EXPECT_EQ(name_for_address(fake, {0, 0, 0, 0}), name(256));
  expect_inverse(fake);
}

// The root name's key is the empty text, which is a name, not the absence of one.
TEST(FakeDns, EmptyKeyIsAName) {
  FakeDns fake({10, 212, 0, 0});
  EXPECT_FALSE(name_for_address(fake, {10, 212, 0, 1}));
  EXPECT_EQ(fake_address(fake, ""), (Ipv4Addr{{10, 212, 0, 1}}));
  EXPECT_EQ(name_for_address(fake, {10, 212, 0, 1}), std::optional<std::string>(""));
  EXPECT_EQ(fake_address(fake, "x"), (Ipv4Addr{{10, 212, 0, 2}}));
  EXPECT_EQ(fake_address(fake, ""), (Ipv4Addr{{10, 212, 0, 1}}));
}

}  // namespace
}  // namespace tarnel::engine
