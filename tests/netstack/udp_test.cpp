// UDP delivery to dns_socket, port-unreachable, checksums, and the UDP socket's refusals.
#include <gtest/gtest.h>

#include "netstack/checksum.hpp"
#include "netstack/support/harness.hpp"

namespace tarnel::netstack {
namespace {

using namespace testing;

// Takes the query dns_socket holds and answers it; returns what the next poll sends.
std::vector<Frame> answer(Gateway& gw, const ByteVec& reply) {
  UdpSocket& dns = gw.sockets.udp(gw.dns);
  const auto query = dns.peek();
  EXPECT_TRUE(query.has_value());
  if (!query) return {};
  const Endpoint to = query->from;
  dns.pop();
  EXPECT_TRUE(dns.send(reply, to));
  return gw.poll();
}

TEST(Udp, DnsSocketTakesPort53OfTheGatewayAndOfGroupAddresses) {
  const Ipv4Addr destinations[] = {gateway_ip, ipv4(255, 255, 255, 255), ipv4(10, 211, 0, 255),
                                   ipv4(224, 0, 0, 251)};
  for (const Ipv4Addr dst : destinations) {
    SCOPED_TRACE(hex(ByteVec(dst.octets.begin(), dst.octets.end())));
    Gateway gw;
    gw.introduce();
    EXPECT_TRUE(
        gw.exchange(udp_frame({.dst = dst}, {.src_port = 5353, .payload = pattern(30)})).empty());
    const auto query = gw.sockets.udp(gw.dns).peek();
    ASSERT_TRUE(query.has_value());
    EXPECT_EQ(query->from, (Endpoint{guest_ip, 5353}));
    EXPECT_EQ(ByteVec(query->payload.begin(), query->payload.end()), pattern(30));

    const auto out = answer(gw, pattern(45, 3));
    ASSERT_EQ(out.size(), 1u);
    const Decoded d = decode(out[0]);
    EXPECT_EQ(d.eth_dst, guest_mac);
    EXPECT_EQ(d.eth_src, gateway_mac);
    EXPECT_EQ(d.ip_src, gateway_ip);
    EXPECT_EQ(d.src_port, 53);
    EXPECT_EQ(d.ip_dst, guest_ip);
    EXPECT_EQ(d.dst_port, 5353);
    EXPECT_EQ(d.ip_ihl, 5);
    EXPECT_EQ(d.ip_tos, 0);
    EXPECT_EQ(d.ip_identification, 0);
    EXPECT_EQ(d.ip_flags_fragment, 0x4000);
    EXPECT_EQ(d.ip_ttl, 64);
    EXPECT_TRUE(d.ip_checksum_ok);
    EXPECT_TRUE(d.l4_checksum_ok);
    EXPECT_EQ(d.payload, pattern(45, 3));
    EXPECT_EQ(out[0].size(), 14u + 20 + 8 + 45);
  }
}

TEST(Udp, PortUnreachableFromTheAddressTheGuestWroteTo) {
  struct Case {
    Endpoint to;
  };
  const Case cases[] = {{{ipv4(8, 8, 8, 8), 53}}, {{gateway_ip, 123}}, {{ipv4(10, 212, 0, 9), 53}}};
  for (const Case& c : cases) {
    Gateway gw;
    gw.introduce();
    const auto out = gw.exchange(udp_frame({.dst = c.to.addr}, {.dst_port = c.to.port}));
    ASSERT_EQ(out.size(), 1u);
    const Decoded d = decode(out[0]);
    EXPECT_EQ(d.ip_src, c.to.addr);
    EXPECT_EQ(d.icmp_type, 3);
    EXPECT_EQ(d.icmp_code, 3);
    EXPECT_FALSE(gw.sockets.udp(gw.dns).peek().has_value());
  }
}

TEST(Udp, DropRules) {
  struct Case {
    const char* name;
    Frame frame;
    DropReason reason;
  };
  const Case cases[] = {
      {"7 bytes", ipv4_frame({.protocol = ip_protocol::udp}, pattern(7)), DropReason::UdpMalformed},
      {"length field 7", udp_frame({}, {.length = 7}), DropReason::UdpMalformed},
      {"length field beyond the packet", udp_frame({}, {.payload = pattern(4), .length = 13}),
       DropReason::UdpMalformed},
      {"destination port 0", udp_frame({}, {.dst_port = 0}), DropReason::UdpZeroPort},
      {"wrong checksum", udp_frame({}, {.payload = pattern(4), .checksum = 0x1234}),
       DropReason::UdpBadChecksum},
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

TEST(Udp, ChecksumZeroMeansNoneAndTheLengthFieldBoundsThePayload) {
  Gateway gw;
  gw.exchange(udp_frame({}, {.payload = pattern(10), .checksum = 0}));
  // A length field short of the IPv4 payload: the rest is not part of the datagram.
  ByteVec datagram = udp_datagram({}, {.payload = pattern(6)});
  datagram.insert(datagram.end(), {0xAA, 0xBB, 0xCC});
  gw.exchange(ipv4_frame({.protocol = ip_protocol::udp}, datagram));
  UdpSocket& dns = gw.sockets.udp(gw.dns);
  ASSERT_TRUE(dns.peek().has_value());
  EXPECT_EQ(dns.peek()->payload.size(), 10u);
  dns.pop();
  ASSERT_TRUE(dns.peek().has_value());
  EXPECT_EQ(ByteVec(dns.peek()->payload.begin(), dns.peek()->payload.end()), pattern(6));
}

// A payload whose datagram sums to 0xFFFF, so that the computed checksum is 0.
ByteVec payload_with_zero_checksum() {
  ByteVec payload = pattern(20, 11);
  payload[0] = payload[1] = 0;
  Checksum sum;
  sum.add_pseudo_header(gateway_ip, guest_ip, ip_protocol::udp, 28);
  sum.add(bytes_of({0, 53, 0x9c, 0x40, 0, 28, 0, 0}));  // ports 53 -> 40000, length 28
  sum.add(payload);
  const std::uint16_t partial = static_cast<std::uint16_t>(~sum.finish());  // folded sum
  const std::uint16_t word = static_cast<std::uint16_t>(0xFFFF - partial);
  payload[0] = static_cast<std::uint8_t>(word >> 8);
  payload[1] = static_cast<std::uint8_t>(word);
  return payload;
}

TEST(Udp, AComputedChecksumOfZeroIsSentAs0xFFFF) {
  Gateway gw;
  gw.introduce();
  gw.exchange(udp_frame({}, {.src_port = 40000}));
  const auto out = answer(gw, payload_with_zero_checksum());
  ASSERT_EQ(out.size(), 1u);
  const Decoded d = decode(out[0]);
  EXPECT_EQ(d.udp_checksum, 0xFFFF);
  EXPECT_TRUE(d.l4_checksum_ok);
}

TEST(Udp, AnswersToSource0000OrPort0AreRefused) {
  struct Case {
    const char* name;
    Ipv4Addr src;
    std::uint16_t src_port;
  };
  const Case cases[] = {{"source 0.0.0.0", ipv4(0, 0, 0, 0), 40000},
                        {"source port 0", guest_ip, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    gw.exchange(udp_frame({.src = c.src}, {.src_port = c.src_port}));
    UdpSocket& dns = gw.sockets.udp(gw.dns);
    ASSERT_TRUE(dns.peek().has_value());
    EXPECT_FALSE(dns.send(pattern(10), dns.peek()->from));
    EXPECT_TRUE(gw.poll().empty());
  }
}

TEST(Udp, AFullReceiveBufferDropsTheDatagram) {
  Gateway gw;
  for (std::size_t i = 0; i < dns_packet_slots + 1; ++i) gw.exchange(udp_frame({}, {}));
  EXPECT_EQ(gw.iface.drops()[DropReason::UdpReceiveBufferFull], 1u);
  // Room in slots but not in bytes.
  Gateway bytes;
  bytes.exchange(udp_frame({}, {.payload = pattern(60'000)}));
  bytes.exchange(udp_frame({}, {.payload = pattern(6'000)}));
  EXPECT_EQ(bytes.iface.drops()[DropReason::UdpReceiveBufferFull], 1u);
}

TEST(UdpSocket, SendRefusals) {
  UdpSocket socket(2, 100, 2, 100);
  EXPECT_FALSE(socket.send(pattern(10), Endpoint{guest_ip, 4000}));  // not bound yet
  ASSERT_FALSE(socket.bind(Endpoint{gateway_ip, 0}));
  ASSERT_TRUE(socket.bind(Endpoint{gateway_ip, 53}));
  const Endpoint guest{guest_ip, 4000};
  EXPECT_FALSE(socket.send(pattern(10), Endpoint{ipv4(0, 0, 0, 0), 4000}));
  EXPECT_FALSE(socket.send(pattern(10), Endpoint{guest_ip, 0}));
  EXPECT_FALSE(socket.send(pattern(101), guest));
  EXPECT_TRUE(socket.send(pattern(60), guest));
  EXPECT_FALSE(socket.send(pattern(41), guest));  // 40 bytes left
  EXPECT_TRUE(socket.send(pattern(40), guest));
  EXPECT_FALSE(socket.send(ByteVec{}, guest));  // no slot
}

TEST(Udp, FirstMatchingSocketInSlotOrder) {
  Gateway gw;
  UdpSocket any(4, 1000, 4, 1000);
  ASSERT_TRUE(any.bind(Endpoint{ipv4(0, 0, 0, 0), 5353}));
  UdpSocket exact(4, 1000, 4, 1000);
  ASSERT_TRUE(exact.bind(Endpoint{gateway_ip, 5353}));
  const SocketHandle first = gw.sockets.add(std::move(any));
  const SocketHandle second = gw.sockets.add(std::move(exact));
  gw.exchange(udp_frame({.dst = ipv4(10, 212, 0, 3)}, {.dst_port = 5353}));
  gw.exchange(udp_frame({.dst = gateway_ip}, {.dst_port = 5353}));
  EXPECT_EQ(gw.sockets.udp(first).peek().has_value(), true);
  EXPECT_FALSE(gw.sockets.udp(second).peek().has_value());
  gw.sockets.udp(first).pop();
  EXPECT_TRUE(gw.sockets.udp(first).peek().has_value());
}

}  // namespace
}  // namespace tarnel::netstack
