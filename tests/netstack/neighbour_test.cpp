#include "netstack/neighbour.hpp"

#include <gtest/gtest.h>

#include "netstack/support/harness.hpp"

namespace tarnel::netstack {
namespace {

using testing::ipv4;
using testing::seconds;
using testing::test_epoch;

MacAddr mac(std::uint8_t last) { return MacAddr{{0x52, 0x54, 0x00, 0x00, 0x00, last}}; }
Ipv4Addr host(std::uint8_t last) { return ipv4(10, 211, 0, last); }

TEST(NeighbourCache, EntryCountsForSixtySeconds) {
  NeighbourCache cache;
  cache.enter(host(2), mac(2), test_epoch);
  EXPECT_EQ(cache.lookup(host(2), test_epoch + 60 * seconds - 1), mac(2));
  EXPECT_FALSE(cache.lookup(host(2), test_epoch + 60 * seconds).has_value());
  EXPECT_FALSE(cache.lookup(host(3), test_epoch).has_value());
}

TEST(NeighbourCache, EnteringAgainReplacesHardwareAddressAndExpiry) {
  NeighbourCache cache;
  cache.enter(host(2), mac(2), test_epoch);
  cache.enter(host(2), mac(9), test_epoch + 30 * seconds);
  EXPECT_EQ(cache.lookup(host(2), test_epoch + 89 * seconds), mac(9));
  int entries_for_host = 0;
  for (const auto& entry : cache.entries()) entries_for_host += entry.used && entry.addr == host(2);
  EXPECT_EQ(entries_for_host, 1);
}

TEST(NeighbourCache, NinthAddressDisplacesTheEarliestExpiry) {
  NeighbourCache cache;
  // Entered one second apart, except that host 1 is renewed last: host 2 expires first.
  for (std::uint8_t i = 1; i <= 8; ++i) cache.enter(host(i), mac(i), test_epoch + i * seconds);
  cache.enter(host(1), mac(1), test_epoch + 10 * seconds);
  const Instant now = test_epoch + 11 * seconds;
  cache.enter(host(9), mac(9), now);
  EXPECT_FALSE(cache.lookup(host(2), now).has_value());
  for (const int i : {1, 3, 4, 5, 6, 7, 8, 9})
    EXPECT_EQ(cache.lookup(host(std::uint8_t(i)), now), mac(std::uint8_t(i)));
}

TEST(NeighbourCache, ExpiredEntriesStayUntilReplaced) {
  NeighbourCache cache;
  for (std::uint8_t i = 1; i <= 8; ++i) cache.enter(host(i), mac(i), test_epoch);
  const Instant later = test_epoch + 120 * seconds;
  cache.enter(host(20), mac(20), later);  // all expired: the first of the ties goes
  EXPECT_EQ(cache.lookup(host(20), later), mac(20));
  int used = 0;
  for (const auto& entry : cache.entries()) used += entry.used;
  EXPECT_EQ(used, 8);
}

// Expired entries stay in the table, so renewal brings them back as well; only the hardware
// address must match.
TEST(NeighbourCache, RenewalNeedsTheSameHardwareAddress) {
  struct Case {
    const char* name;
    MacAddr from;
    Duration at;  // since the entry was made
    bool renewed;
  };
  const Case cases[] = {
      {"same hardware address", mac(2), 30 * seconds, true},
      {"other hardware address", mac(7), 30 * seconds, false},
      {"entry already expired", mac(2), 61 * seconds, true},
      {"expired, other hardware address", mac(7), 61 * seconds, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NeighbourCache cache;
    cache.enter(host(2), mac(2), test_epoch);
    cache.renew(host(2), c.from, test_epoch + c.at);
    EXPECT_EQ(cache.lookup(host(2), test_epoch + c.at + 59 * seconds).has_value(), c.renewed);
  }
  NeighbourCache empty;
  empty.renew(host(2), mac(2), test_epoch);
  EXPECT_FALSE(empty.lookup(host(2), test_epoch).has_value());
}

TEST(NeighbourCache, ArpHoldAllowsOneRequestPerSecond) {
  NeighbourCache cache;
  EXPECT_TRUE(cache.may_request(test_epoch));
  cache.note_request(test_epoch);
  EXPECT_FALSE(cache.may_request(test_epoch + seconds - 1));
  EXPECT_TRUE(cache.may_request(test_epoch + seconds));
}

}  // namespace
}  // namespace tarnel::netstack
