// Option lists: which the interface lets through, what a SYN's options tell the socket, and the
// options our own SYNs carry.
#include <gtest/gtest.h>

#include <vector>

#include "netstack/tcp/options.hpp"

namespace tarnel::netstack {
namespace {

TEST(TcpOptions, WellFormedTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> options;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"mss", {2, 4, 5, 0xB4}, true},
      {"mss nop ws", {2, 4, 5, 0xB4, 1, 3, 3, 7}, true},
      {"linux syn", {2, 4, 5, 0xB4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7}, true},
      {"end then junk", {0, 99, 1}, true},
      {"nops", {1, 1, 1, 1}, true},
      {"unknown kind", {30, 3, 0, 1}, true},
      {"sack block", {1, 1, 5, 10, 0, 0, 0, 1, 0, 0, 0, 2}, true},
      {"kind without length", {2}, false},
      {"length 0", {30, 0}, false},
      {"length 1", {30, 1, 1, 1}, false},
      {"runs past the end", {2, 4, 5}, false},
      {"mss of length 3", {2, 3, 5, 1}, false},
      {"ws of length 4", {3, 4, 7, 0}, false},
      {"sack permitted of length 3", {4, 3, 0, 1}, false},
      {"timestamps of length 6", {8, 6, 0, 0, 0, 0}, false},
      {"longer than 40", std::vector<std::uint8_t>(44, 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(tcp_options_well_formed(c.options), c.ok) << c.name;
}

TEST(TcpOptions, SynOptionsParsed) {
  std::vector<std::uint8_t> linux_syn{2, 4, 0x05, 0xB4, 4, 2, 8, 10, 0, 0,
                                      0, 1, 0,    0,    0, 0, 1, 3,  3, 7};
  TcpSynOptions o = parse_tcp_syn_options(linux_syn);
  EXPECT_EQ(o.mss, 1460);
  EXPECT_EQ(o.window_scale, 7);

  std::vector<std::uint8_t> small_mss{1, 2, 4, 0x01, 0x00, 0};
  o = parse_tcp_syn_options(small_mss);
  EXPECT_EQ(o.mss, 256);
  EXPECT_FALSE(o.window_scale);

  std::vector<std::uint8_t> after_end{0, 3, 3, 7};
  o = parse_tcp_syn_options(after_end);
  EXPECT_FALSE(o.mss);
  EXPECT_FALSE(o.window_scale);
}

TEST(TcpOptions, EncodedSynOptionsRoundTrip) {
  std::array<std::uint8_t, 12> buf{};
  ASSERT_EQ(encode_tcp_syn_options(buf, 1460, 3, true), 12u);
  EXPECT_EQ(buf, (std::array<std::uint8_t, 12>{2, 4, 0x05, 0xB4, 1, 3, 3, 3, 1, 1, 4, 2}));
  EXPECT_TRUE(tcp_options_well_formed(buf));
  EXPECT_TRUE(parse_tcp_syn_options(buf).sack_permitted);
  ASSERT_EQ(encode_tcp_syn_options(buf, 1460, 3), 8u);
  EXPECT_FALSE(parse_tcp_syn_options(std::span<const std::uint8_t>(buf).first(8)).sack_permitted);
  ASSERT_EQ(encode_tcp_syn_options(buf, 536, std::nullopt), 4u);
  TcpSynOptions o = parse_tcp_syn_options(std::span<const std::uint8_t>(buf).first(4));
  EXPECT_EQ(o.mss, 536);
  EXPECT_FALSE(o.window_scale);
}

TEST(TcpOptions, SackOptionCarriesUpToFourBlocks) {
  const TcpSackBlock blocks[] = {{0x01020304, 0x05060708}, {10, 20}, {30, 40}, {50, 60}, {70, 80}};
  std::array<std::uint8_t, tcp_max_sack_option_len> buf{};
  EXPECT_EQ(encode_tcp_sack_option(buf, {}), 0u);
  ASSERT_EQ(encode_tcp_sack_option(buf, std::span(blocks).first(1)), 12u);
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 12),
            (std::vector<std::uint8_t>{1, 1, 5, 10, 1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(encode_tcp_sack_option(buf, blocks), 36u);  // the fifth does not fit
  EXPECT_EQ(buf[3], 34);
  EXPECT_TRUE(tcp_options_well_formed(buf));
}

}  // namespace
}  // namespace tarnel::netstack
