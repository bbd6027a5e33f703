// Ethernet acceptance, ARP answers and what ARP puts in the neighbour cache.
#include <gtest/gtest.h>

#include "netstack/support/harness.hpp"

namespace tarnel::netstack {
namespace {

using namespace testing;

std::size_t cache_size(const Interface& iface) {
  std::size_t n = 0;
  for (const auto& entry : iface.neighbours().entries()) n += entry.used;
  return n;
}

// A DNS query to the gateway: a frame that would reach dns_socket if Ethernet let it through.
Frame query_with(EthernetSpec eth) {
  return udp_frame({.eth = eth, .dst = gateway_ip}, {.dst_port = 53, .payload = pattern(12)});
}

TEST(Ethernet, DropsFramesNotForUs) {
  struct Case {
    const char* name;
    Frame frame;
    DropReason reason;
  };
  Frame short_frame = query_with({});
  short_frame.resize(13);
  const Case cases[] = {
      {"13 bytes", short_frame, DropReason::FrameTooShort},
      {"other unicast destination",
       query_with({.dst = MacAddr{{0x02, 0x74, 0x61, 0x72, 0x6e, 0x02}}}),
       DropReason::NotOurHardwareAddress},
      {"IPv6", query_with({.ethertype = 0x86DD}), DropReason::UnknownEthertype},
      {"VLAN tag", query_with({.ethertype = 0x8100}), DropReason::UnknownEthertype},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    EXPECT_TRUE(gw.exchange(c.frame).empty());
    EXPECT_EQ(gw.iface.drops()[c.reason], 1u);
    EXPECT_FALSE(gw.sockets.udp(gw.dns).peek().has_value());
  }
}

TEST(Ethernet, TakesBroadcastMulticastAndOurAddressIgnoringTheSource) {
  const EthernetSpec cases[] = {
      {.dst = gateway_mac},
      {.dst = mac_broadcast},
      {.dst = MacAddr{{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}}},
      {.dst = gateway_mac, .src = MacAddr{{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}},
  };
  for (const EthernetSpec& eth : cases) {
    Gateway gw;
    gw.exchange(query_with(eth));
    EXPECT_TRUE(gw.sockets.udp(gw.dns).peek().has_value());
  }
}

Frame expected_arp_reply(Ipv4Addr asked) {
  Frame f = bytes_of({0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x02, 0x74, 0x61, 0x72,
                      0x6e, 0x01, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04,
                      0x00, 0x02, 0x02, 0x74, 0x61, 0x72, 0x6e, 0x01});
  f.insert(f.end(), asked.octets.begin(), asked.octets.end());
  const ByteVec tail = bytes_of({0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 10, 211, 0, 2});
  f.insert(f.end(), tail.begin(), tail.end());
  return f;
}

TEST(Arp, AnswersARequestForAnyAddressWithOurHardwareAddress) {
  const Ipv4Addr asked[] = {ipv4(8, 8, 8, 8), gateway_ip, ipv4(10, 212, 0, 7), guest_ip,
                            ipv4(10, 211, 0, 200)};
  for (const Ipv4Addr target : asked) {
    Gateway gw;
    const auto out = gw.exchange(arp_frame({.target_ip = target}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], expected_arp_reply(target)) << hex(out[0]);
    EXPECT_EQ(gw.iface.neighbours().lookup(guest_ip, gw.clock.now), guest_mac);
  }
}

TEST(Arp, IgnoresPaddingAndAnswersUnicastRequestsToo) {
  Gateway gw;
  const auto out =
      gw.exchange(arp_frame({.eth = {gateway_mac, guest_mac, ethertype::arp}, .padding = 18}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], expected_arp_reply(gateway_ip));
}

TEST(Arp, RefusesMalformedAndUnacceptablePackets) {
  struct Case {
    const char* name;
    ArpSpec fields;
    DropReason reason;
  };
  const Case cases[] = {
      {"7 bytes", {.truncate_to = 7}, DropReason::ArpTruncated},
      {"27 bytes", {.truncate_to = 27}, DropReason::ArpTruncated},
      {"hardware length 8, too short for it", {.hardware_len = 8}, DropReason::ArpTruncated},
      {"hardware length 8", {.hardware_len = 8, .padding = 4}, DropReason::ArpUnsupportedFormat},
      {"protocol length 5", {.protocol_len = 5, .padding = 2}, DropReason::ArpUnsupportedFormat},
      {"hardware type 6", {.hardware_type = 6}, DropReason::ArpUnsupportedFormat},
      {"protocol type IPv6", {.protocol_type = 0x86DD}, DropReason::ArpUnsupportedFormat},
      {"operation 3", {.operation = 3}, DropReason::ArpBadOperation},
      {"operation 0", {.operation = 0}, DropReason::ArpBadOperation},
      {"address probe", {.sender_ip = ipv4(0, 0, 0, 0)}, DropReason::ArpBadSenderAddress},
      {"broadcast sender",
       {.sender_ip = ipv4(255, 255, 255, 255)},
       DropReason::ArpBadSenderAddress},
      {"multicast sender", {.sender_ip = ipv4(224, 0, 0, 251)}, DropReason::ArpBadSenderAddress},
      {"group sender hardware address",
       {.sender_mac = MacAddr{{0x01, 0x54, 0x00, 0x12, 0x34, 0x56}}},
       DropReason::ArpGroupSenderHardware},
      {"sender outside the subnet",
       {.sender_ip = ipv4(10, 99, 0, 5)},
       DropReason::ArpSenderOutsideSubnet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    EXPECT_TRUE(gw.exchange(arp_frame(c.fields)).empty());
    EXPECT_EQ(gw.iface.drops()[c.reason], 1u);
    EXPECT_EQ(cache_size(gw.iface), 0u);
  }
}

TEST(Arp, AReplyEntersItsSenderWithoutAnAnswer) {
  Gateway gw;
  EXPECT_TRUE(gw.exchange(arp_frame({.eth = {gateway_mac, guest_mac, ethertype::arp},
                                     .operation = arp_op::reply,
                                     .target_mac = gateway_mac}))
                  .empty());
  EXPECT_EQ(gw.iface.neighbours().lookup(guest_ip, gw.clock.now), guest_mac);
}

TEST(Arp, NinthGuestDisplacesTheEntryThatExpiresFirst) {
  Gateway gw;
  auto guest = [](int i) { return ipv4(10, 211, 0, static_cast<std::uint8_t>(10 + i)); };
  auto mac = [](int i) { return MacAddr{{0x52, 0x54, 0, 0, 0, static_cast<std::uint8_t>(i)}}; };
  for (int i = 1; i <= 9; ++i) {
    gw.introduce(mac(i), guest(i));
    gw.advance(seconds);
  }
  EXPECT_FALSE(gw.iface.neighbours().lookup(guest(1), gw.clock.now).has_value());
  for (int i = 2; i <= 9; ++i) {
    EXPECT_EQ(gw.iface.neighbours().lookup(guest(i), gw.clock.now), mac(i)) << i;
  }
}

TEST(Arp, UnderPrefixZeroEveryAddressIsInTheSubnet) {
  InterfaceConfig config = gateway_config();
  config.prefix = 0;
  Gateway gw(config);
  const auto out = gw.exchange(arp_frame({.sender_ip = ipv4(192, 0, 2, 9)}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(decode(out[0]).arp->target_protocol_addr, ipv4(192, 0, 2, 9));
}

}  // namespace
}  // namespace tarnel::netstack
