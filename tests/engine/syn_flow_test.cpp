// Which raw frames carry a SYN of a guest connection, and the 4-tuple taken from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/connections.hpp"

namespace tarnel::engine {
namespace {

// An Ethernet + IPv4 + TCP frame from 10.211.0.2:60000 to 10.212.0.7:443 with the given TCP flags;
// `ihl` and `data_offset` in 32-bit words (options zero-filled). Checksums are left at 0: they are
// not looked at here.
std::vector<std::uint8_t> tcp_frame(std::uint8_t flags, std::size_t ihl = 5,
                                    std::size_t data_offset = 5, std::size_t payload = 0) {
  const std::size_t hlen = 4 * ihl;
  const std::size_t tlen = 4 * data_offset;
  const std::size_t total = hlen + tlen + payload;
  std::vector<std::uint8_t> f(14 + total, 0);
  f[12] = 0x08;
  f[13] = 0x00;
  f[14] = static_cast<std::uint8_t>(0x40 | ihl);
  f[16] = static_cast<std::uint8_t>(total >> 8);
  f[17] = static_cast<std::uint8_t>(total);
  f[22] = 64;
  f[23] = 6;
  const std::uint8_t src[] = {10, 211, 0, 2}, dst[] = {10, 212, 0, 7};
  std::copy(std::begin(src), std::end(src), f.begin() + 26);
  std::copy(std::begin(dst), std::end(dst), f.begin() + 30);
  const std::size_t t = 14 + hlen;
  f[t] = 60000 >> 8;
  f[t + 1] = 60000 & 0xFF;
  f[t + 2] = 443 >> 8;
  f[t + 3] = 443 & 0xFF;
  f[t + 12] = static_cast<std::uint8_t>(data_offset << 4);
  f[t + 13] = flags;
  return f;
}

const FlowKey expected{{10, 211, 0, 2}, 60000, {10, 212, 0, 7}, 443};

struct Case {
  std::string name;
  std::function<std::vector<std::uint8_t>()> frame;
  bool intercepted;
};

class SynFlow : public ::testing::TestWithParam<Case> {};

TEST_P(SynFlow, Intercepts) {
  const auto flow = syn_flow(GetParam().frame());
  if (GetParam().intercepted) {
    ASSERT_TRUE(flow);
    EXPECT_EQ(*flow, expected);
  } else {
    EXPECT_FALSE(flow);
  }
}

std::vector<std::uint8_t> with(std::vector<std::uint8_t> f, std::size_t at, std::uint8_t value) {
  f[at] = value;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SynFlow,
    ::testing::Values(
        Case{"plain_syn", [] { return tcp_frame(0x02); }, true},
        Case{"syn_with_psh_urg_ece_cwr", [] { return tcp_frame(0x02 | 0x08 | 0x20 | 0x40 | 0x80); },
             true},
        Case{"syn_with_fin_and_rst_still_passes", [] { return tcp_frame(0x02 | 0x01 | 0x04); },
             true},
        Case{"ip_options", [] { return tcp_frame(0x02, 15); }, true},
        Case{"tcp_options", [] { return tcp_frame(0x02, 5, 15); }, true},
        Case{"trailing_bytes",
             [] {
               auto f = tcp_frame(0x02);
               f.resize(f.size() + 20, 0xEE);
               return f;
             },
             true},
        Case{"ip_version_not_looked_at", [] { return with(tcp_frame(0x02), 14, 0x65); }, true},
        Case{"syn_ack", [] { return tcp_frame(0x12); }, false},
        Case{"ack_only", [] { return tcp_frame(0x10); }, false},
        Case{"thirteen_bytes", [] { return std::vector<std::uint8_t>(13, 0); }, false},
        Case{"arp", [] { return with(with(tcp_frame(0x02), 12, 0x08), 13, 0x06); }, false},
        Case{"vlan_tag", [] { return with(with(tcp_frame(0x02), 12, 0x81), 13, 0x00); }, false},
        Case{"udp", [] { return with(tcp_frame(0x02), 23, 17); }, false},
        Case{"ihl_below_five", [] { return with(tcp_frame(0x02), 14, 0x44); }, false},
        Case{"total_length_beyond_frame", [] { return with(tcp_frame(0x02), 17, 41); }, false},
        Case{"total_length_below_header", [] { return with(tcp_frame(0x02), 17, 19); }, false},
        Case{"tcp_header_short", [] { return with(tcp_frame(0x02), 17, 39); }, false},
        Case{"data_offset_below_five",
             [] { return with(tcp_frame(0x02), 14 + 20 + 12, 4 << 4); }, false},
        Case{"data_offset_beyond_segment",
             [] { return with(tcp_frame(0x02), 14 + 20 + 12, 6 << 4); }, false},
        Case{"frame_shorter_than_34",
             [] {
               auto f = tcp_frame(0x02);
               f.resize(33);
               return f;
             },
             false}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(SynFlowPort, PortZeroStillGivesAFlow) {
  auto f = tcp_frame(0x02);
  f[14 + 20 + 2] = 0;
  f[14 + 20 + 3] = 0;
  const auto flow = syn_flow(f);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->dst_port, 0);
}

TEST(PendingBytes, FrontPieceIsTheRestOfTheOldestChunk) {
  PendingBytes pending;
  pending.push_back({1, 2, 3});
  pending.push_back({});
  pending.push_back({4, 5});
  EXPECT_EQ(pending.size(), 5u);
  EXPECT_EQ(pending.front_piece().size(), 3u);
  pending.pop_front(2);
  ASSERT_EQ(pending.front_piece().size(), 1u);
  EXPECT_EQ(pending.front_piece()[0], 3);
  pending.pop_front(2);
  ASSERT_EQ(pending.front_piece().size(), 1u);
  EXPECT_EQ(pending.front_piece()[0], 5);
  pending.pop_front(1);
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(pending.front_piece().empty());
}

}  // namespace
}  // namespace tarnel::engine
