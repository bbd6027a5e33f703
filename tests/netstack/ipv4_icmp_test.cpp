// IPv4 acceptance (every drop rule, fragments, sources), ICMP (never answered) and the ICMP
// errors the gateway sends, byte for byte.
#include <gtest/gtest.h>

#include "netstack/checksum.hpp"
#include "netstack/support/harness.hpp"

namespace tarnel::netstack {
namespace {

using namespace testing;

Frame dns_query(Ipv4Spec ip) { return udp_frame(ip, {.dst_port = 53, .payload = pattern(20)}); }

TEST(Ipv4, DropRules) {
  struct Case {
    const char* name;
    Frame frame;
    DropReason reason;
  };
  Frame short_frame = dns_query({});
  short_frame.resize(33);
  Frame cut = dns_query({});
  cut.resize(cut.size() - 1);  // total length now beyond the frame
  const Case cases[] = {
      {"33-byte frame", short_frame, DropReason::Ipv4Malformed},
      {"version 6", dns_query({.version = 6}), DropReason::Ipv4Malformed},
      {"header length 16", dns_query({.ihl = 4}), DropReason::Ipv4Malformed},
      {"header length beyond the frame", dns_query({.ihl = 15}), DropReason::Ipv4Malformed},
      {"total length below header length", dns_query({.total_len = 19}), DropReason::Ipv4Malformed},
      {"total length beyond the frame", cut, DropReason::Ipv4Malformed},
      {"header checksum wrong", dns_query({.checksum = 0x1234}), DropReason::Ipv4BadChecksum},
      {"more fragments", dns_query({.flags_fragment = 0x2000}), DropReason::Ipv4Fragment},
      {"fragment offset 1", dns_query({.flags_fragment = 0x0001}), DropReason::Ipv4Fragment},
      {"last fragment with DF", dns_query({.flags_fragment = 0x4000 | 185}),
       DropReason::Ipv4Fragment},
      {"source broadcast", dns_query({.src = ipv4(255, 255, 255, 255)}), DropReason::Ipv4BadSource},
      {"source multicast", dns_query({.src = ipv4(239, 1, 2, 3)}), DropReason::Ipv4BadSource},
      {"source subnet broadcast", dns_query({.src = ipv4(10, 211, 0, 255)}),
       DropReason::Ipv4BadSource},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    EXPECT_TRUE(gw.exchange(c.frame).empty());
    EXPECT_EQ(gw.iface.drops()[c.reason], 1u);
    EXPECT_EQ(gw.iface.drops().total(), 1u);
    EXPECT_FALSE(gw.sockets.udp(gw.dns).peek().has_value());
  }
}

TEST(Ipv4, TakesWhatTheRulesLetThrough) {
  struct Case {
    const char* name;
    Frame frame;
  };
  Frame long_frame = udp_frame({}, {.dst_port = 53, .payload = pattern(1600)});
  const Case cases[] = {
      {"source 0.0.0.0", dns_query({.src = ipv4(0, 0, 0, 0)})},
      {"TTL 0", dns_query({.ttl = 0})},
      {"TTL 1", dns_query({.ttl = 1})},
      {"options skipped", dns_query({.options = bytes_of({0x01, 0x01, 0x01, 0x00})})},
      {"padding after the packet", dns_query({.padding = 30})},
      {"DF clear, reserved bit set", dns_query({.flags_fragment = 0x8000})},
      {"a frame longer than 1,514 bytes", long_frame},
      {"from a guest outside the subnet", dns_query({.src = ipv4(192, 168, 5, 5)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    gw.exchange(c.frame);
    EXPECT_EQ(gw.iface.drops().total(), 0u);
    EXPECT_TRUE(gw.sockets.udp(gw.dns).peek().has_value());
  }
}

TEST(Ipv4, RenewsOnlyFromTheCachedHardwareAddressAndUnicastDestinations) {
  struct Case {
    const char* name;
    MacAddr from;
    Ipv4Addr dst;
    bool renewed;
  };
  const Case cases[] = {
      {"unicast from the cached address", guest_mac, gateway_ip, true},
      {"to a fake address", guest_mac, ipv4(10, 212, 0, 1), true},
      {"other hardware address", MacAddr{{0x52, 0, 0, 0, 0, 9}}, gateway_ip, false},
      {"to broadcast", guest_mac, ipv4(255, 255, 255, 255), false},
      {"to multicast", guest_mac, ipv4(224, 0, 0, 251), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    gw.advance(50 * seconds);
    gw.exchange(dns_query({.eth = {.src = c.from}, .dst = c.dst}));
    gw.advance(20 * seconds);  // 70 s after the ARP, 20 s after the packet
    EXPECT_EQ(gw.iface.neighbours().lookup(guest_ip, gw.clock.now).has_value(), c.renewed);
  }
}

// A guest that has been silent for longer than an entry lasts still has its entry in the table;
// its next packet renews it, so the answer to that very packet goes straight back instead of
// being lost behind an ARP request.
TEST(Ipv4, APacketAfterLongSilenceIsAnsweredAtOnce) {
  struct Case {
    const char* name;
    Frame frame;
    bool answered;  // else only an ARP request for the guest leaves
    std::uint8_t protocol;
  };
  const MacAddr other_mac{{0x52, 0, 0, 0, 0, 9}};
  const Case cases[] = {
      {"UDP to a closed port: port unreachable", udp_frame({}, {.dst_port = 123}), true,
       ip_protocol::icmp},
      {"SYN for no socket: reset", tcp_frame({}, {}), true, ip_protocol::tcp},
      {"ACK for no socket: reset", tcp_frame({.dst = ipv4(198, 51, 100, 7)}, {.flags = 0x10}), true,
       ip_protocol::tcp},
      {"from another hardware address", udp_frame({.eth = {.src = other_mac}}, {.dst_port = 123}),
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    gw.advance(90 * seconds);
    const auto out = gw.exchange(c.frame);
    ASSERT_EQ(out.size(), 1u);
    const Decoded d = decode(out[0]);
    EXPECT_EQ(d.arp.has_value(), !c.answered);
    if (!c.answered) continue;
    EXPECT_EQ(d.eth_dst, guest_mac);
    EXPECT_EQ(d.ip_dst, guest_ip);
    EXPECT_EQ(d.ip_protocol, c.protocol);
    EXPECT_EQ(gw.iface.neighbours().lookup(guest_ip, gw.clock.now + 59 * seconds), guest_mac);
  }
}

TEST(Ipv4, APacketFromAnUnknownGuestEntersNothing) {
  Gateway gw;
  gw.exchange(dns_query({}));
  for (const auto& entry : gw.iface.neighbours().entries()) EXPECT_FALSE(entry.used);
}

TEST(Icmp, NothingIsEverAnswered) {
  struct Case {
    const char* name;
    Frame frame;
    DropReason reason;
  };
  const Case cases[] = {
      {"echo request to the gateway", icmp_frame({}, {.rest = pattern(60)}),
       DropReason::IcmpIgnored},
      {"echo request to 8.8.8.8", icmp_frame({.dst = ipv4(8, 8, 8, 8)}, {.rest = pattern(60)}),
       DropReason::IcmpIgnored},
      {"port unreachable from the guest",
       icmp_frame({}, {.type = 3, .code = 3, .rest = pattern(32)}), DropReason::IcmpIgnored},
      {"7 bytes", icmp_frame({}, {.rest = pattern(3)}), DropReason::IcmpMalformed},
      {"wrong checksum", icmp_frame({}, {.rest = pattern(8), .checksum = 0xBEEF}),
       DropReason::IcmpBadChecksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    EXPECT_TRUE(gw.exchange(c.frame).empty());
    EXPECT_EQ(gw.iface.drops()[c.reason], 1u);
  }
}

void put_checksum(Frame& f, std::size_t at, std::size_t from, std::size_t len) {
  const std::uint16_t sum = internet_checksum(std::span(f).subspan(from, len));
  f[at] = static_cast<std::uint8_t>(sum >> 8);
  f[at + 1] = static_cast<std::uint8_t>(sum);
}

TEST(IcmpError, ProtocolUnreachableExactBytes) {
  Gateway gw;
  gw.introduce();
  const ByteVec payload = bytes_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  const auto out = gw.exchange(ipv4_frame({.dst = ipv4(8, 8, 8, 8),
                                           .protocol = 47,
                                           .ttl = 61,
                                           .tos = 0x10,
                                           .identification = 0x1234,
                                           .options = bytes_of({0x01, 0x01, 0x01, 0x00})},
                                          payload));
  ASSERT_EQ(out.size(), 1u);

  Frame expected = bytes_of(
      {0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x02, 0x74, 0x61, 0x72, 0x6e, 0x01, 0x08, 0x00,
       // IPv4: from the address the guest wrote to
       0x45, 0x00, 0x00, 58, 0x00, 0x00, 0x40, 0x00, 64, 1, 0, 0, 8, 8, 8, 8, 10, 211, 0, 2,
       // ICMP destination unreachable, protocol unreachable
       3, 2, 0, 0, 0, 0, 0, 0,
       // the offending header written anew: no options, TOS 0, id 0, DF, its TTL
       0x45, 0x00, 0x00, 30, 0x00, 0x00, 0x40, 0x00, 61, 47, 0, 0, 10, 211, 0, 2, 8, 8, 8, 8});
  expected.insert(expected.end(), payload.begin(), payload.end());
  put_checksum(expected, 24, 14, 20);
  put_checksum(expected, 52, 42, 20);
  put_checksum(expected, 36, 34, expected.size() - 34);
  EXPECT_EQ(out[0], expected) << hex(out[0]) << "\nexpected\n" << hex(expected);
}

TEST(IcmpError, PortUnreachableQuotesAtMost528PayloadBytes) {
  struct Case {
    std::size_t udp_payload;
    std::size_t quoted;  // bytes of the offending IPv4 payload
  };
  const Case cases[] = {{0, 8}, {100, 108}, {520, 528}, {521, 528}, {1000, 528}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udp_payload);
    Gateway gw;
    gw.introduce();
    const Frame query = udp_frame({.dst = ipv4(8, 8, 8, 8), .ttl = 33},
                                  {.dst_port = 53, .payload = pattern(c.udp_payload)});
    const auto out = gw.exchange(query);
    ASSERT_EQ(out.size(), 1u);
    const Decoded d = decode(out[0]);
    EXPECT_EQ(d.ip_src, ipv4(8, 8, 8, 8));
    EXPECT_EQ(d.ip_dst, guest_ip);
    EXPECT_EQ(d.ip_ttl, 64);
    EXPECT_TRUE(d.ip_checksum_ok);
    EXPECT_TRUE(d.l4_checksum_ok);
    EXPECT_EQ(d.icmp_type, 3);
    EXPECT_EQ(d.icmp_code, 3);
    EXPECT_EQ(d.ip_total_len, 20 + 8 + 20 + c.quoted);
    ASSERT_EQ(d.payload.size(), 20 + c.quoted);
    const ByteVec inner(d.payload.begin(), d.payload.begin() + 20);
    const std::size_t inner_total = 20 + 8 + c.udp_payload;
    EXPECT_EQ(inner[2] << 8 | inner[3], static_cast<int>(inner_total));
    EXPECT_EQ(inner[8], 33);  // the offending packet's TTL
    EXPECT_EQ(internet_checksum(inner), 0);
    // The quoted bytes are the offending packet's payload: its UDP header and data.
    const ByteVec quoted_expected(query.begin() + 34,
                                  query.begin() + 34 + static_cast<long>(c.quoted));
    EXPECT_EQ(ByteVec(d.payload.begin() + 20, d.payload.end()), quoted_expected);
    EXPECT_LE(out[0].size(), 14u + 576u);
  }
}

TEST(IcmpError, OnlyBetweenUnicastAddresses) {
  struct Case {
    const char* name;
    Frame frame;
  };
  const Case cases[] = {
      {"UDP to 255.255.255.255:67",
       udp_frame({.dst = ipv4(255, 255, 255, 255)}, {.src_port = 68, .dst_port = 67})},
      {"UDP to the subnet broadcast", udp_frame({.dst = ipv4(10, 211, 0, 255)}, {.dst_port = 9})},
      {"UDP to multicast", udp_frame({.dst = ipv4(224, 0, 0, 252)}, {.dst_port = 5355})},
      {"UDP to 0.0.0.0", udp_frame({.dst = ipv4(0, 0, 0, 0)}, {.dst_port = 9})},
      {"UDP from 0.0.0.0", udp_frame({.src = ipv4(0, 0, 0, 0), .dst = ipv4(8, 8, 8, 8)}, {})},
      {"unknown protocol from 0.0.0.0",
       ipv4_frame({.src = ipv4(0, 0, 0, 0), .protocol = 132}, pattern(8))},
      {"unknown protocol to broadcast",
       ipv4_frame({.dst = ipv4(255, 255, 255, 255), .protocol = 132}, pattern(8))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    EXPECT_TRUE(gw.exchange(c.frame).empty());
  }
}

}  // namespace
}  // namespace tarnel::netstack
