// Resolution and framing of what the gateway sends: hardware addresses, ARP requests and the
// one-second holds, the 1,500-byte limit, and the poll delay that follows from them.
#include <gtest/gtest.h>

#include "netstack/support/harness.hpp"
#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {
namespace {

using namespace testing;

const Frame arp_request_for_guest =
    bytes_of({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x74, 0x61, 0x72, 0x6e, 0x01, 0x08, 0x06,
              0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x74, 0x61, 0x72, 0x6e, 0x01,
              10,   211,  0,    1,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 10,   211,  0,    2});

Frame guest_arp_reply() {
  return arp_frame({.eth = {gateway_mac, guest_mac, ethertype::arp},
                    .operation = arp_op::reply,
                    .target_mac = gateway_mac});
}

// The guest talks IPv4 before any ARP exchange: one ARP request, nothing else; the answer leaves
// once the guest's ARP reply is in the cache.
TEST(Resolution, GuestThatSendsIpv4BeforeArp) {
  Gateway gw;
  EXPECT_TRUE(gw.exchange(udp_frame({}, {.src_port = 40000})).empty());
  UdpSocket& dns = gw.sockets.udp(gw.dns);
  ASSERT_TRUE(dns.peek().has_value());
  ASSERT_TRUE(dns.send(pattern(33), dns.peek()->from));
  dns.pop();

  EXPECT_TRUE(gw.iface.poll(gw.clock.now, gw.device, gw.sockets));  // the ARP request is sent
  auto out = gw.device.take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], arp_request_for_guest) << hex(out[0]);
  EXPECT_EQ(gw.poll_delay(), 1 * seconds);  // held for a second

  gw.advance(500 * milliseconds);
  EXPECT_TRUE(gw.poll().empty());
  EXPECT_EQ(gw.poll_delay(), 500 * milliseconds);

  out = gw.exchange(guest_arp_reply());
  ASSERT_EQ(out.size(), 1u);
  const Decoded d = decode(out[0]);
  EXPECT_EQ(d.eth_dst, guest_mac);
  EXPECT_EQ(d.src_port, 53);
  EXPECT_EQ(d.payload, pattern(33));
  EXPECT_EQ(gw.poll_delay(), std::nullopt);
}

TEST(Resolution, AnExpiredEntryIsAskedForAgain) {
  struct Case {
    const char* name;
    Duration after;  // since the guest's ARP request
    bool answered;
  };
  const Case cases[] = {{"59 s after the ARP", 59 * seconds, true},
                        {"60 s after the ARP", 60 * seconds, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    gw.advance(c.after);
    ASSERT_TRUE(gw.sockets.udp(gw.dns).send(pattern(5), Endpoint{guest_ip, 40000}));
    const auto out = gw.poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decode(out[0]).arp.has_value(), !c.answered);
    EXPECT_EQ(gw.sockets.udp(gw.dns).send_pending(), !c.answered);
  }
}

// The same for TCP: the SYN-ACK finds no hardware address, the socket rests, and produces its
// segment anew once the guest's ARP reply is in.
TEST(Resolution, ASynAckWaitsForTheGuestsArpReply) {
  Gateway gw;
  TcpSocket socket(65'536, 65'536);
  ASSERT_TRUE(socket.listen(Endpoint{ipv4(10, 212, 0, 5), 443}));
  const SocketHandle h = gw.sockets.add(std::move(socket));
  auto out = gw.exchange(tcp_frame({.dst = ipv4(10, 212, 0, 5)}, {.seq = 77, .flags = 0x02}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], arp_request_for_guest);
  EXPECT_EQ(gw.sockets.tcp(h).state(), TcpState::SynReceived);
  EXPECT_EQ(gw.poll_delay(), 1 * seconds);

  gw.advance(300 * milliseconds);
  out = gw.exchange(guest_arp_reply());
  ASSERT_EQ(out.size(), 1u);
  const Decoded d = decode(out[0]);
  EXPECT_EQ(d.tcp_flags, 0x12);
  EXPECT_EQ(d.ack, 78u);
  EXPECT_EQ(d.eth_dst, guest_mac);
}

TEST(Resolution, AnUnansweredAddressCostsOneArpRequestPerSecond) {
  Gateway gw;
  gw.exchange(udp_frame({}, {}));
  UdpSocket& dns = gw.sockets.udp(gw.dns);
  ASSERT_TRUE(dns.send(pattern(5), dns.peek()->from));
  int requests = 0;
  for (int step = 0; step < 40; ++step) {  // 10 seconds in quarter seconds
    for (const Frame& f : gw.poll()) {
      EXPECT_EQ(f, arp_request_for_guest);
      ++requests;
    }
    gw.advance(250 * milliseconds);
  }
  EXPECT_EQ(requests, 10);
  EXPECT_TRUE(dns.send_pending());  // still queued, never lost
}

TEST(Resolution, AHeldSocketAsksForAPollAtTheEndOfItsHold) {
  Gateway gw;
  gw.exchange(udp_frame({}, {}));
  UdpSocket& dns = gw.sockets.udp(gw.dns);
  ASSERT_TRUE(dns.send(pattern(5), dns.peek()->from));
  const Instant first = gw.clock.now;
  for (int i = 1; i <= 5; ++i) {
    const auto out = gw.step();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(gw.clock.now, first + (i - 1) * seconds);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0], arp_request_for_guest);
  }
}

TEST(Resolution, TheArpHoldIsInterfaceWide) {
  Gateway gw;
  // Two guests nobody has introduced; the errors for both find no hardware address.
  const auto first = gw.exchange(udp_frame({.src = ipv4(10, 211, 0, 7)}, {.dst_port = 9}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(decode(first[0]).arp->target_protocol_addr, ipv4(10, 211, 0, 7));
  EXPECT_TRUE(gw.exchange(udp_frame({.src = ipv4(10, 211, 0, 8)}, {.dst_port = 9})).empty());
  EXPECT_EQ(gw.iface.drops()[DropReason::AnswerNoHardwareAddress], 2u);
  gw.advance(seconds);
  const auto later = gw.exchange(udp_frame({.src = ipv4(10, 211, 0, 8)}, {.dst_port = 9}));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(decode(later[0]).arp->target_protocol_addr, ipv4(10, 211, 0, 8));
}

TEST(Resolution, GroupDestinationsNeedNoArp) {
  struct Case {
    Ipv4Addr to;
    MacAddr expected;
  };
  const Case cases[] = {
      {ipv4(255, 255, 255, 255), mac_broadcast},
      {ipv4(10, 211, 0, 255), mac_broadcast},
      {ipv4(224, 0, 0, 251), MacAddr{{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}}},
      {ipv4(239, 255, 129, 3), MacAddr{{0x01, 0x00, 0x5e, 0x7f, 0x81, 0x03}}},
  };
  for (const Case& c : cases) {
    Gateway gw;
    ASSERT_TRUE(gw.sockets.udp(gw.dns).send(pattern(4), Endpoint{c.to, 5353}));
    const auto out = gw.poll();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decode(out[0]).eth_dst, c.expected);
    EXPECT_EQ(decode(out[0]).ip_dst, c.to);
  }
}

TEST(Resolution, DestinationsOutsideTheSubnetGoToTheGatewayItself) {
  Gateway gw;
  gw.introduce();
  ASSERT_TRUE(gw.sockets.udp(gw.dns).send(pattern(4), Endpoint{ipv4(192, 168, 5, 5), 40000}));
  const auto out = gw.poll();
  ASSERT_EQ(out.size(), 1u);
  ASSERT_TRUE(decode(out[0]).arp.has_value());
  EXPECT_EQ(decode(out[0]).arp->target_protocol_addr, gateway_ip);
}

TEST(Resolution, GuestOutsideTheSubnetNeverGetsAnAnswer) {
  Gateway gw;
  const Ipv4Addr outsider = ipv4(192, 168, 5, 5);
  EXPECT_TRUE(gw.exchange(arp_frame({.sender_ip = outsider})).empty());
  int requests = 0;
  for (int step = 0; step < 8; ++step) {
    gw.device.push(
        udp_frame({.src = outsider}, {.src_port = static_cast<std::uint16_t>(40000 + step)}));
    gw.iface.poll(gw.clock.now, gw.device, gw.sockets);
    UdpSocket& dns = gw.sockets.udp(gw.dns);
    while (auto q = dns.peek()) {
      EXPECT_TRUE(dns.send(pattern(5), q->from));
      dns.pop();
    }
    for (const Frame& f : gw.poll()) {
      ASSERT_TRUE(decode(f).arp.has_value());
      EXPECT_EQ(decode(f).arp->target_protocol_addr, gateway_ip);
      ++requests;
    }
    gw.advance(500 * milliseconds);
  }
  EXPECT_EQ(requests, 4);
}

TEST(Framing, PacketsOver1500BytesAreDroppedAndCountAsSent) {
  struct Case {
    std::size_t payload;
    bool sent;
  };
  const Case cases[] = {{1472, true}, {1473, false}, {8000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    Gateway gw;
    gw.introduce();
    UdpSocket& dns = gw.sockets.udp(gw.dns);
    ASSERT_TRUE(dns.send(pattern(c.payload), Endpoint{guest_ip, 40000}));
    ASSERT_TRUE(dns.send(pattern(3), Endpoint{guest_ip, 40001}));
    const auto out = gw.poll();
    ASSERT_EQ(out.size(), c.sent ? 2u : 1u);
    if (c.sent) {
      EXPECT_EQ(out[0].size(), 1514u);
    }
    EXPECT_EQ(decode(out.back()).dst_port, 40001);
    EXPECT_FALSE(dns.send_pending());
    EXPECT_EQ(gw.iface.drops()[DropReason::PacketTooBig], c.sent ? 0u : 1u);
  }
}

TEST(Poll, AnIdleGatewaySendsNothingAndNeedsNoPoll) {
  Gateway gw;
  EXPECT_FALSE(gw.iface.poll(gw.clock.now, gw.device, gw.sockets));
  EXPECT_TRUE(gw.device.tx.empty());
  EXPECT_EQ(gw.poll_delay(), std::nullopt);
  gw.advance(3600 * seconds);
  EXPECT_TRUE(gw.poll().empty());
}

TEST(Poll, AQueuedDatagramAsksForAPollAtOnce) {
  Gateway gw;
  gw.introduce();
  ASSERT_TRUE(gw.sockets.udp(gw.dns).send(pattern(3), Endpoint{guest_ip, 40000}));
  EXPECT_EQ(gw.poll_delay(), 0);
  EXPECT_TRUE(gw.iface.poll(gw.clock.now, gw.device, gw.sockets));
  EXPECT_EQ(gw.device.take().size(), 1u);
  EXPECT_EQ(gw.poll_delay(), std::nullopt);
}

TEST(Poll, EveryReceivedFrameIsTakenWhateverItsLength) {
  Gateway gw;
  gw.device.push(Frame(1, 0xAB));
  gw.device.push(Frame(65'536, 0));
  gw.device.push(arp_frame({}));
  EXPECT_TRUE(gw.iface.poll(gw.clock.now, gw.device, gw.sockets));
  EXPECT_TRUE(gw.device.rx.empty());
  EXPECT_EQ(gw.device.take().size(), 1u);  // the ARP reply
}

}  // namespace
}  // namespace tarnel::netstack
