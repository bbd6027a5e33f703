// TCP at the interface: which segments are dropped, which socket takes a segment, and the reset
// for a segment that no socket takes, byte for byte.
#include <gtest/gtest.h>

#include "netstack/checksum.hpp"
#include "netstack/support/harness.hpp"
#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {
namespace {

using namespace testing;

constexpr Ipv4Addr fake_ip = ipv4(10, 212, 0, 5);
constexpr std::uint8_t syn = tcp_flags::syn, ack = tcp_flags::ack, rst = tcp_flags::rst,
                       fin = tcp_flags::fin, psh = tcp_flags::psh;

Frame segment(TcpSpec tcp, Ipv4Spec ip = {.dst = fake_ip}) { return tcp_frame(ip, tcp); }

SocketHandle add_listener(Gateway& gw, Endpoint local,
                          std::optional<Endpoint> only_remote = std::nullopt) {
  TcpSocket socket(65'536, 65'536);
  EXPECT_TRUE(socket.listen(local, only_remote));
  return gw.sockets.add(std::move(socket));
}

TEST(TcpAcceptance, DropRules) {
  struct Case {
    const char* name;
    Frame frame;
    DropReason reason;
  };
  const Case cases[] = {
      {"source 0.0.0.0", segment({}, {.src = ipv4(0, 0, 0, 0), .dst = fake_ip}),
       DropReason::TcpZeroAddress},
      {"destination 0.0.0.0", segment({}, {.dst = ipv4(0, 0, 0, 0)}), DropReason::TcpZeroAddress},
      {"19 bytes", ipv4_frame({.dst = fake_ip, .protocol = ip_protocol::tcp}, pattern(19)),
       DropReason::TcpMalformed},
      {"data offset 4", segment({.data_offset = 4}), DropReason::TcpMalformed},
      {"data offset beyond the segment", segment({.data_offset = 6}), DropReason::TcpMalformed},
      {"source port 0", segment({.src_port = 0}), DropReason::TcpZeroPort},
      {"destination port 0", segment({.dst_port = 0}), DropReason::TcpZeroPort},
      {"wrong checksum", segment({.checksum = 0x4242}), DropReason::TcpBadChecksum},
      {"SYN and FIN", segment({.flags = syn | fin}), DropReason::TcpBadFlags},
      {"SYN and RST", segment({.flags = syn | rst}), DropReason::TcpBadFlags},
      {"FIN and RST", segment({.flags = fin | rst | ack}), DropReason::TcpBadFlags},
      {"option running past the end", segment({.options = bytes_of({2, 8, 5, 0xb4})}),
       DropReason::TcpBadOptions},
      {"option of length 1", segment({.options = bytes_of({8, 1, 1, 1})}),
       DropReason::TcpBadOptions},
      {"MSS of length 3", segment({.options = bytes_of({2, 3, 5, 0})}), DropReason::TcpBadOptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    add_listener(gw, Endpoint{fake_ip, 443});
    EXPECT_TRUE(gw.exchange(c.frame).empty());
    EXPECT_EQ(gw.iface.drops()[c.reason], 1u);
    EXPECT_EQ(gw.sockets.tcp(1).state(), TcpState::Listen);
    EXPECT_EQ(gw.sockets.tcp(1).drops().total(), 0u);  // it never reached the socket
  }
}

Frame expected_reset(Endpoint from, Endpoint to, std::uint32_t seq, std::uint32_t ack_num,
                     std::uint8_t flags) {
  Frame f = bytes_of({0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x02, 0x74, 0x61, 0x72, 0x6e, 0x01, 0x08,
                      0x00, 0x45, 0x00, 0x00, 40,   0x00, 0x00, 0x40, 0x00, 64,   6,    0,    0});
  f.insert(f.end(), from.addr.octets.begin(), from.addr.octets.end());
  f.insert(f.end(), to.addr.octets.begin(), to.addr.octets.end());
  const ByteVec tcp = bytes_of({from.port >> 8,
                                from.port & 0xFF,
                                to.port >> 8,
                                to.port & 0xFF,
                                static_cast<int>(seq >> 24),
                                static_cast<int>((seq >> 16) & 0xFF),
                                static_cast<int>((seq >> 8) & 0xFF),
                                static_cast<int>(seq & 0xFF),
                                static_cast<int>(ack_num >> 24),
                                static_cast<int>((ack_num >> 16) & 0xFF),
                                static_cast<int>((ack_num >> 8) & 0xFF),
                                static_cast<int>(ack_num & 0xFF),
                                0x50,
                                flags,
                                0,
                                0,
                                0,
                                0,
                                0,
                                0});
  f.insert(f.end(), tcp.begin(), tcp.end());
  const std::uint16_t ip_sum = internet_checksum(std::span(f).subspan(14, 20));
  f[24] = static_cast<std::uint8_t>(ip_sum >> 8);
  f[25] = static_cast<std::uint8_t>(ip_sum);
  Checksum sum;
  sum.add_pseudo_header(from.addr, to.addr, ip_protocol::tcp, 20);
  sum.add(std::span(f).subspan(34));
  const std::uint16_t tcp_sum = sum.finish();
  f[50] = static_cast<std::uint8_t>(tcp_sum >> 8);
  f[51] = static_cast<std::uint8_t>(tcp_sum);
  return f;
}

TEST(TcpReset, ASegmentNoSocketTakesGetsAnExact54ByteReset) {
  struct Case {
    const char* name;
    TcpSpec fields;
    std::uint32_t seq, ack;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"SYN", {.seq = 1000, .flags = syn}, 0, 1001, rst | ack},
      {"SYN with data", {.seq = 0xFFFFFFFE, .flags = syn, .payload = pattern(5)}, 0, 4, rst | ack},
      {"ACK", {.seq = 5, .ack = 777, .flags = ack}, 777, 0, rst},
      {"data with ACK",
       {.seq = 5, .ack = 0x80000001, .flags = ack | psh, .payload = pattern(100)},
       0x80000001,
       0,
       rst},
      {"SYN-ACK", {.seq = 9, .ack = 12345, .flags = syn | ack}, 12345, 0, rst},
      {"FIN without ACK", {.seq = 5, .ack = 99, .flags = fin}, 0, 0, rst},
      {"no flags", {.seq = 5, .ack = 99, .flags = 0, .payload = pattern(3)}, 0, 0, rst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    const auto out = gw.exchange(segment(c.fields));
    ASSERT_EQ(out.size(), 1u);
    const Frame expected =
        expected_reset(Endpoint{fake_ip, c.fields.dst_port}, Endpoint{guest_ip, c.fields.src_port},
                       c.seq, c.ack, c.flags);
    EXPECT_EQ(out[0], expected) << hex(out[0]) << "\nexpected\n" << hex(expected);
  }
}

TEST(TcpReset, AResetForNoSocketGetsNothing) {
  Gateway gw;
  gw.introduce();
  EXPECT_TRUE(gw.exchange(segment({.ack = 5, .flags = rst | ack})).empty());
  EXPECT_TRUE(gw.exchange(segment({.flags = rst})).empty());
  EXPECT_EQ(gw.iface.drops()[DropReason::TcpResetNoSocket], 2u);
}

TEST(TcpReset, AResetToAGuestWithoutHardwareAddressIsLost) {
  Gateway gw;
  const auto out = gw.exchange(segment({.flags = syn}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(decode(out[0]).arp.has_value());
  EXPECT_EQ(gw.iface.drops()[DropReason::AnswerNoHardwareAddress], 1u);
  gw.introduce();
  EXPECT_TRUE(gw.poll().empty());
}

TEST(TcpDemux, AListenerTakesASynForItsEndpointFromAnySource) {
  Gateway gw;
  gw.introduce();
  const SocketHandle listener = add_listener(gw, Endpoint{fake_ip, 443});
  const auto out = gw.exchange(segment({.src_port = 41000, .seq = 7, .flags = syn}));
  EXPECT_EQ(gw.sockets.tcp(listener).state(), TcpState::SynReceived);
  ASSERT_EQ(out.size(), 1u);
  const Decoded d = decode(out[0]);
  EXPECT_EQ(d.tcp_flags, syn | ack);
  EXPECT_EQ(d.ip_src, fake_ip);
  EXPECT_EQ(d.src_port, 443);
  EXPECT_EQ(d.dst_port, 41000);
  EXPECT_EQ(d.ack, 8u);
  EXPECT_TRUE(d.ip_checksum_ok);
  EXPECT_TRUE(d.l4_checksum_ok);
  EXPECT_EQ(d.ip_ttl, 64);
  EXPECT_EQ(d.ip_flags_fragment, 0x4000);
}

TEST(TcpDemux, ListenersAreMatchedByAddressAndPortOrWildcardAddress) {
  struct Case {
    const char* name;
    Endpoint listen;
    std::optional<Endpoint> only_remote;
    bool taken;
  };
  const Case cases[] = {
      {"exact endpoint", {fake_ip, 443}, std::nullopt, true},
      {"other port", {fake_ip, 444}, std::nullopt, false},
      {"other address", {ipv4(10, 212, 0, 6), 443}, std::nullopt, false},
      {"wildcard address", {ipv4(0, 0, 0, 0), 443}, std::nullopt, true},
      {"only this remote", {fake_ip, 443}, Endpoint{guest_ip, 40000}, true},
      {"only another remote", {fake_ip, 443}, Endpoint{guest_ip, 40001}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.introduce();
    const SocketHandle h = add_listener(gw, c.listen, c.only_remote);
    const auto out = gw.exchange(segment({.flags = syn}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(gw.sockets.tcp(h).state(), c.taken ? TcpState::SynReceived : TcpState::Listen);
    EXPECT_EQ(decode(out[0]).tcp_flags, c.taken ? (syn | ack) : (rst | ack));
  }
}

TEST(TcpDemux, ACKOrRSTNeverReachesAListener) {
  Gateway gw;
  gw.introduce();
  const SocketHandle h = add_listener(gw, Endpoint{fake_ip, 443});
  const auto out = gw.exchange(segment({.seq = 1, .ack = 4242, .flags = ack}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(decode(out[0]).tcp_flags, rst);
  EXPECT_EQ(decode(out[0]).seq, 4242u);
  EXPECT_EQ(gw.sockets.tcp(h).state(), TcpState::Listen);
  EXPECT_EQ(gw.sockets.tcp(h).drops().total(), 0u);  // the interface answered, not the socket
}

// A FIN or a bare segment does reach a listener (it has neither ACK nor RST), and the listener
// drops it without a word, where the same segment to a port nobody listens on gets a reset.
TEST(TcpDemux, AListenerDropsAFinOrBareSegmentWithoutAnswer) {
  for (const std::uint8_t flags : {fin, std::uint8_t{0}}) {
    SCOPED_TRACE(int{flags});
    Gateway gw;
    gw.introduce();
    const SocketHandle h = add_listener(gw, Endpoint{fake_ip, 443});
    EXPECT_TRUE(gw.exchange(segment({.seq = 5, .flags = flags})).empty());
    EXPECT_EQ(gw.sockets.tcp(h).drops()[SegmentDrop::ListenNotSyn], 1u);
    EXPECT_EQ(gw.sockets.tcp(h).state(), TcpState::Listen);
    const auto out = gw.exchange(segment({.dst_port = 444, .seq = 5, .flags = flags}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decode(out[0]).tcp_flags, rst);
  }
}

TEST(TcpDemux, TheFirstListenerInSlotOrderWins) {
  Gateway gw;
  gw.introduce();
  const SocketHandle wildcard = add_listener(gw, Endpoint{ipv4(0, 0, 0, 0), 443});
  const SocketHandle exact = add_listener(gw, Endpoint{fake_ip, 443});
  gw.exchange(segment({.flags = syn}));
  EXPECT_EQ(gw.sockets.tcp(wildcard).state(), TcpState::SynReceived);
  EXPECT_EQ(gw.sockets.tcp(exact).state(), TcpState::Listen);
  // The first is now bound to that 4-tuple; a SYN from another port goes to the second.
  gw.exchange(segment({.src_port = 40001, .flags = syn}));
  EXPECT_EQ(gw.sockets.tcp(exact).state(), TcpState::SynReceived);
}

// The engine changes sockets between polls: a listen() after add, an abort(), a remove().
TEST(TcpDemux, TheIndexFollowsWhatTheEngineDoesBetweenPolls) {
  Gateway gw;
  gw.introduce();
  const SocketHandle h = gw.sockets.add(TcpSocket(65'536, 65'536));
  ASSERT_TRUE(gw.sockets.tcp(h).listen(Endpoint{fake_ip, 443}));
  auto out = gw.exchange(segment({.seq = 100, .flags = syn}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(decode(out[0]).tcp_flags, syn | ack);
  const std::uint32_t server_seq = decode(out[0]).seq;
  out = gw.exchange(segment({.seq = 101, .ack = server_seq + 1, .flags = ack}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(gw.sockets.tcp(h).state(), TcpState::Established);

  gw.sockets.tcp(h).abort();
  out = gw.poll();
  ASSERT_EQ(out.size(), 1u);  // the abort's own reset
  EXPECT_EQ(decode(out[0]).tcp_flags & rst, rst);
  out = gw.exchange(
      segment({.seq = 101, .ack = server_seq + 1, .flags = ack | psh, .payload = pattern(10)}));
  ASSERT_EQ(out.size(), 1u);  // no socket any more: the interface's reset
  EXPECT_EQ(decode(out[0]).seq, server_seq + 1);

  gw.sockets.remove(h);
  const SocketHandle again = add_listener(gw, Endpoint{fake_ip, 443});
  EXPECT_EQ(again, h);
  gw.exchange(segment({.seq = 500, .flags = syn}));
  EXPECT_EQ(gw.sockets.tcp(again).state(), TcpState::SynReceived);
}

TEST(TcpDemux, AListenThroughAReferenceKeptAcrossAPollIsSeen) {
  Gateway gw;
  gw.introduce();
  const SocketHandle h = gw.sockets.add(TcpSocket(65'536, 65'536));
  TcpSocket& kept = gw.sockets.tcp(h);
  gw.poll();
  ASSERT_TRUE(kept.listen(Endpoint{fake_ip, 443}));
  gw.exchange(segment({.flags = syn}));
  EXPECT_EQ(gw.sockets.tcp(h).state(), TcpState::SynReceived);
}

TEST(TcpDemux, ThousandsOfSocketsFindTheirSegments) {
  Gateway gw;
  gw.introduce();
  constexpr int count = 3000;
  for (int i = 0; i < count; ++i) {
    add_listener(gw, Endpoint{fake_ip, static_cast<std::uint16_t>(1000 + i)});
  }
  for (int i = count - 1; i >= 0; i -= 499) {
    const auto port = static_cast<std::uint16_t>(1000 + i);
    const auto out = gw.exchange(segment({.src_port = 50000, .dst_port = port, .flags = syn}));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decode(out[0]).src_port, port);
    EXPECT_EQ(gw.sockets.tcp(static_cast<SocketHandle>(1 + i)).state(), TcpState::SynReceived);
  }
}

}  // namespace
}  // namespace tarnel::netstack
