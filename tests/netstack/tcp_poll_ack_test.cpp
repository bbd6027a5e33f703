// Acknowledgements as the guest sees them through the interface, when many frames wait at one
// poll: the interface reads all of them before its egress, so whatever a segment needs answered
// at once must leave through that segment's own frame.
#include <gtest/gtest.h>

#include "netstack/support/harness.hpp"
#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {
namespace {

using namespace testing;

constexpr std::uint8_t syn = tcp_flags::syn, ack = tcp_flags::ack;
constexpr std::uint32_t guest_iss = 1000;
constexpr std::size_t seg_len = 1460;

struct Opened {
  Gateway gw;
  SocketHandle handle = 0;
  std::uint32_t our_next = 0;  // the gateway's next sequence number

  Frame data(std::uint32_t index) {
    const auto seq = guest_iss + 1 + index * static_cast<std::uint32_t>(seg_len);
    return tcp_frame({}, {.seq = seq,
                          .ack = our_next,
                          .flags = ack,
                          .payload = pattern(seg_len, static_cast<std::uint8_t>(index))});
  }
};

void open(Opened& o) {
  o.gw.introduce();
  TcpSocket socket(262'144, 262'144);
  ASSERT_TRUE(socket.listen(Endpoint{gateway_ip, 443}));
  o.handle = o.gw.sockets.add(std::move(socket));
  const auto syn_ack = o.gw.exchange(
      tcp_frame({}, {.seq = guest_iss, .flags = syn, .options = {2, 4, 0x05, 0xB4, 1, 3, 3, 7}}));
  ASSERT_EQ(syn_ack.size(), 1u);
  o.our_next = decode(syn_ack[0]).seq + 1;
  // The SYN-ACK's unscaled window was at most 65,535: a window update may follow.
  o.gw.exchange(tcp_frame({}, {.seq = guest_iss + 1, .ack = o.our_next, .flags = ack}));
  ASSERT_EQ(o.gw.sockets.tcp(o.handle).state(), TcpState::Established);
}

// One poll, segments 0..9 of which 1 is lost: segment 0 is in order (its ACK may wait), each of
// the eight beyond the hole gets exactly one ACK, all alike, so that the guest counts eight
// duplicates; then the resend fills the hole and is acknowledged to the end.
TEST(TcpPollAck, EverySegmentBeyondAHoleGetsOneDuplicateAck) {
  Opened o;
  open(o);
  for (std::uint32_t i = 0; i < 10; ++i) {
    if (i != 1) o.gw.device.push(o.data(i));
  }
  const std::vector<Frame> out = o.gw.poll();
  const std::uint32_t hole = guest_iss + 1 + static_cast<std::uint32_t>(seg_len);
  std::vector<Decoded> dups;
  for (const Frame& f : out) {
    const Decoded d = decode(f);
    ASSERT_TRUE(d.l4_checksum_ok);
    EXPECT_TRUE(d.payload.empty());
    if (d.ack == hole) dups.push_back(d);
  }
  ASSERT_EQ(dups.size(), 8u);
  EXPECT_EQ(out.size(), 8u);  // nothing else: no ACK of the poll's own on top
  for (const Decoded& d : dups) {
    EXPECT_EQ(d.tcp_flags, ack);
    EXPECT_EQ(d.seq, dups[0].seq);
    EXPECT_EQ(d.window, dups[0].window);
  }
  // None was dropped: the first is in order, the others are kept beyond the hole.
  EXPECT_EQ(o.gw.sockets.tcp(o.handle).drops().total(), 0u);
  const std::vector<Frame> filled = o.gw.exchange(o.data(1));
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(decode(filled[0]).ack, guest_iss + 1 + 10 * static_cast<std::uint32_t>(seg_len));
  EXPECT_EQ(o.gw.sockets.tcp(o.handle).recv_queue(), 10 * seg_len);
}

// Segments sent again that all arrived before (a spurious resend): one ACK each, at once.
TEST(TcpPollAck, EveryDuplicateSegmentIsAcknowledged) {
  Opened o;
  open(o);
  for (std::uint32_t i = 0; i < 4; ++i) o.gw.device.push(o.data(i));
  o.gw.poll();
  for (std::uint32_t i = 0; i < 4; ++i) o.gw.device.push(o.data(i));
  const std::vector<Frame> out = o.gw.poll();
  ASSERT_EQ(out.size(), 4u);
  for (const Frame& f : out) {
    EXPECT_EQ(decode(f).ack, guest_iss + 1 + 4 * static_cast<std::uint32_t>(seg_len));
  }
  EXPECT_EQ(o.gw.sockets.tcp(o.handle).drops()[SegmentDrop::OutOfWindow], 4u);
}

}  // namespace
}  // namespace tarnel::netstack
