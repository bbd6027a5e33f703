// Mutated frames of every kind the gateway parses, fed through poll: nothing read out of bounds
// (run under the sanitizers), and everything the gateway answers is still well formed.
#include <gtest/gtest.h>

#include "netstack/rng.hpp"
#include "netstack/support/harness.hpp"
#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {
namespace {

using namespace testing;

std::vector<Frame> seed_frames() {
  const Ipv4Addr fake = ipv4(10, 212, 0, 5);
  return {
      arp_frame({}),
      arp_frame({.operation = arp_op::reply, .target_mac = gateway_mac}),
      udp_frame({}, {.dst_port = 53, .payload = pattern(40)}),
      udp_frame({.dst = ipv4(8, 8, 8, 8)}, {.dst_port = 53, .payload = pattern(600)}),
      udp_frame({.options = bytes_of({1, 1, 1, 0})}, {.dst_port = 123, .payload = pattern(9)}),
      tcp_frame({.dst = fake}, {.flags = tcp_flags::syn, .options = bytes_of({2, 4, 5, 0xb4})}),
      tcp_frame({.dst = fake}, {.ack = 99, .flags = tcp_flags::ack, .payload = pattern(300)}),
      tcp_frame({.dst = fake}, {.flags = tcp_flags::syn, .options = bytes_of({1, 3, 3, 7})}),
      icmp_frame({}, {.rest = pattern(40)}),
      ipv4_frame({.protocol = 47}, pattern(700)),
  };
}

// Flips bits, overwrites bytes, cuts or extends the frame.
Frame mutate(Frame frame, Rng& rng) {
  auto next = [&rng] { return rng.next_u64(); };
  const int edits = 1 + static_cast<int>(next() % 4);
  for (int i = 0; i < edits; ++i) {
    switch (next() % 4) {
      case 0:
        if (!frame.empty())
          frame[next() % frame.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
        break;
      case 1:
        if (!frame.empty()) frame[next() % frame.size()] = static_cast<std::uint8_t>(next());
        break;
      case 2:
        frame.resize(next() % (frame.size() + 1));
        break;
      default:
        frame.resize(frame.size() + next() % 64, static_cast<std::uint8_t>(next()));
        break;
    }
  }
  return frame;
}

void expect_well_formed(const Frame& f) {
  ASSERT_LE(f.size(), interface_mtu);
  const Decoded d = decode(f);
  EXPECT_EQ(d.eth_src, gateway_mac);
  if (d.ethertype == ethertype::arp) {
    EXPECT_EQ(f.size(), arp_frame_len);
    return;
  }
  ASSERT_EQ(d.ethertype, ethertype::ipv4);
  ASSERT_TRUE(d.is_ipv4);
  EXPECT_EQ(f.size(), 14u + d.ip_total_len);
  EXPECT_TRUE(d.ip_checksum_ok);
  EXPECT_TRUE(d.l4_checksum_ok);
  EXPECT_EQ(d.ip_ttl, 64);
}

TEST(IngressRobustness, MutatedFramesGiveOnlyWellFormedAnswers) {
  const auto seeds = seed_frames();
  Rng rng(1);
  Gateway gw;
  gw.introduce();
  for (std::uint16_t port = 440; port < 450; ++port) {
    TcpSocket listener(4096, 4096);
    ASSERT_TRUE(listener.listen(Endpoint{ipv4(0, 0, 0, 0), port}));
    gw.sockets.add(std::move(listener));
  }
  std::size_t answers = 0;
  for (int i = 0; i < 30'000; ++i) {
    gw.device.push(mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng));
    if (i % 16 != 15) continue;
    for (const Frame& f : gw.poll()) {
      expect_well_formed(f);
      ++answers;
    }
    UdpSocket& dns = gw.sockets.udp(gw.dns);
    while (dns.peek()) dns.pop();
    gw.advance(10 * milliseconds);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(answers, 100u);
  EXPECT_GT(gw.iface.drops().total(), 1000u);
}

}  // namespace
}  // namespace tarnel::netstack
