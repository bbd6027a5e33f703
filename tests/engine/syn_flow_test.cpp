// Which raw frames carry a SYN of a guest connection, and the 4-tuple taken from them.

#include "engine/syn_flow.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netstack/support/frames.hpp"
#include "netstack/tcp/segment.hpp"

namespace tarnel::engine {
namespace {

namespace nt = netstack::testing;
namespace flags = netstack::tcp_flags;
using netstack::Frame;

// From 10.211.0.2:60000 to 10.212.0.7:443 with a SYN, unless the specs say otherwise.
const nt::Ipv4Spec to_fake{.src = nt::guest_ip, .dst = nt::ipv4(10, 212, 0, 7)};
const nt::TcpSpec syn_spec{.src_port = 60000, .dst_port = 443, .flags = flags::syn};

Frame syn(nt::Ipv4Spec ip = to_fake, nt::TcpSpec tcp = syn_spec) { return nt::tcp_frame(ip, tcp); }
Frame syn_with_flags(std::uint8_t bits) {
  nt::TcpSpec tcp = syn_spec;
  tcp.flags = bits;
  return syn(to_fake, tcp);
}
Frame syn_with_ip(const std::function<void(nt::Ipv4Spec&)>& change) {
  nt::Ipv4Spec ip = to_fake;
  change(ip);
  return syn(ip);
}
Frame syn_with_tcp(const std::function<void(nt::TcpSpec&)>& change) {
  nt::TcpSpec tcp = syn_spec;
  change(tcp);
  return syn(to_fake, tcp);
}
Frame resized(Frame f, std::size_t len, std::uint8_t fill = 0) {
  f.resize(len, fill);
  return f;
}

const FlowKey expected{{10, 211, 0, 2}, 60000, {10, 212, 0, 7}, 443};

struct Case {
  std::string name;
  std::function<Frame()> frame;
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

// The plain SYN is 54 bytes: Ethernet, then IPv4 with total length 40 (20 + 20 bytes of TCP).
INSTANTIATE_TEST_SUITE_P(
    Frames, SynFlow,
    ::testing::Values(
        Case{"plain_syn", [] { return syn(); }, true},
        Case{"syn_with_psh_urg_ece_cwr",
             [] {
               return syn_with_flags(flags::syn | flags::psh | flags::urg | flags::ece |
                                     flags::cwr);
             },
             true},
        Case{"syn_with_fin_and_rst_still_passes",
             [] { return syn_with_flags(flags::syn | flags::fin | flags::rst); }, true},
        Case{"ip_options",
             [] { return syn_with_ip([](auto& ip) { ip.options = nt::ByteVec(40, 0); }); }, true},
        Case{"tcp_options",
             [] { return syn_with_tcp([](auto& tcp) { tcp.options = nt::ByteVec(40, 0); }); },
             true},
        Case{"trailing_bytes",
             [] {
               const Frame f = syn();
               return resized(f, f.size() + 20, 0xEE);
             },
             true},
        Case{"ip_version_not_looked_at",
             [] { return syn_with_ip([](auto& ip) { ip.version = 6; }); }, true},
        Case{"checksums_not_looked_at",
             [] {
               nt::Ipv4Spec ip = to_fake;
               ip.checksum = 0xBAD0;
               nt::TcpSpec tcp = syn_spec;
               tcp.checksum = 0xBAD0;
               return syn(ip, tcp);
             },
             true},
        Case{"fragment_fields_not_looked_at",
             [] {
               return syn_with_ip([](auto& ip) {
                 ip.flags_fragment = netstack::Ipv4View::flag_more_fragments | 100;
               });
             },
             true},
        Case{"syn_ack", [] { return syn_with_flags(flags::syn | flags::ack); }, false},
        Case{"ack_only", [] { return syn_with_flags(flags::ack); }, false},
        Case{"thirteen_bytes", [] { return Frame(13, 0); }, false},
        Case{"arp",
             [] {
               return syn_with_ip([](auto& ip) { ip.eth.ethertype = netstack::ethertype::arp; });
             },
             false},
        Case{"vlan_tag", [] { return syn_with_ip([](auto& ip) { ip.eth.ethertype = 0x8100; }); },
             false},
        // TCP's bytes under another protocol number.
        Case{"udp",
             [] {
               nt::Ipv4Spec ip = to_fake;
               ip.protocol = netstack::ip_protocol::udp;
               return nt::ipv4_frame(ip, nt::tcp_segment(ip, syn_spec));
             },
             false},
        Case{"ihl_below_five", [] { return syn_with_ip([](auto& ip) { ip.ihl = 4; }); }, false},
        Case{"total_length_beyond_frame",
             [] { return syn_with_ip([](auto& ip) { ip.total_len = 41; }); }, false},
        Case{"total_length_below_header",
             [] { return syn_with_ip([](auto& ip) { ip.total_len = 19; }); }, false},
        Case{"tcp_header_short", [] { return syn_with_ip([](auto& ip) { ip.total_len = 39; }); },
             false},
        Case{"data_offset_below_five",
             [] { return syn_with_tcp([](auto& tcp) { tcp.data_offset = 4; }); }, false},
        Case{"data_offset_beyond_segment",
             [] { return syn_with_tcp([](auto& tcp) { tcp.data_offset = 6; }); }, false},
        Case{"frame_shorter_than_34", [] { return resized(syn(), 33); }, false}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(SynFlowPort, PortZeroStillGivesAFlow) {
  const auto flow = syn_flow(syn_with_tcp([](auto& tcp) { tcp.dst_port = 0; }));
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->dst_port, 0);
}

}  // namespace
}  // namespace tarnel::engine
