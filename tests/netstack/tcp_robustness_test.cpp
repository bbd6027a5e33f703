// Seeded random segments thrown at sockets in every state: whatever arrives, the socket keeps its
// sequence variables ordered, its rings within their capacity, and dispatch comes to an end.
// Run under the sanitizers, this is also the check that no input reads or writes out of bounds.
#include <gtest/gtest.h>

#include <array>

#include "tcp_test_peer.hpp"

namespace tarnel::netstack::tcp_test {
namespace {

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : rng_(seed) {}
  std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : rng_.next_u32() % n; }
  bool one_in(std::uint32_t n) { return below(n) == 0; }

 private:
  Rng rng_;
};

// A sequence or acknowledgement number near one the socket uses, or anywhere at all.
std::uint32_t near(Dice& d, std::uint32_t base) {
  switch (d.below(4)) {
    case 0:
      return base;
    case 1:
      return base + d.below(3000);
    case 2:
      return base - d.below(3000);
    default:
      return d.below(0xFFFFFFFFu);
  }
}

void check_invariants(const TcpSocket& s, std::size_t capacity) {
  const Tcb& t = s.tcb();
  if (s.state() == TcpState::Closed || s.state() == TcpState::Listen) return;
  EXPECT_LE(t.snd_una, t.snd_nxt);
  EXPECT_LE(t.snd_nxt, t.snd_max);
  EXPECT_LE(s.recv_queue(), capacity);
  EXPECT_LE(s.send_queue(), capacity);
  if (s.state() != TcpState::SynSent) {
    EXPECT_LE(t.rcv_nxt, t.rcv_adv);
  }
}

TEST(TcpRobustness, RandomSegmentsKeepTheSocketSound) {
  constexpr std::size_t capacity = 8192;
  const std::uint8_t flag_sets[] = {
      tcp_flags::ack,
      tcp_flags::ack,
      tcp_flags::ack | tcp_flags::psh,
      tcp_flags::ack | tcp_flags::fin,
      tcp_flags::syn,
      tcp_flags::syn | tcp_flags::ack,
      tcp_flags::ack,
      tcp_flags::ack,
      tcp_flags::ack | tcp_flags::psh,
      0,
      tcp_flags::fin,
  };
  std::array<int, 11> seen{};  // steps spent in each state, to show the walk got around
  int steps = 0;
  const std::vector<std::vector<std::uint8_t>> option_sets = {
      {}, mss_1460_ws_7, mss_1460_only, {3, 3, 14, 1}, {2, 4, 0, 1}, {2, 4, 0, 0}};
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Dice d(seed);
    Rig r(capacity, capacity);
    if (d.one_in(2)) {
      r.open_passive(option_sets[d.below(static_cast<std::uint32_t>(option_sets.size()))]);
    } else {
      ASSERT_TRUE(r.sock.connect(gateway_end, guest_end, near(d, 0)));
      r.dispatch();
    }
    r.sock.set_keep_alive(d.one_in(2) ? std::optional<Duration>(5'000'000) : std::nullopt);
    for (int step = 0; step < 200; ++step) {
      std::uint32_t snd = r.sock.tcb().snd_una.value, rcv = r.sock.tcb().rcv_nxt.value;
      if (d.one_in(3)) snd = r.sock.tcb().snd_max.value;  // everything sent, FIN included
      std::uint8_t flags = flag_sets[d.below(sizeof flag_sets)];
      if (d.one_in(60)) flags = d.one_in(2) ? tcp_flags::rst : tcp_flags::rst | tcp_flags::ack;
      r.peer.window = static_cast<std::uint16_t>(d.one_in(5) ? 0 : d.below(65536));
      r.deliver(r.peer.make(flags, near(d, rcv), near(d, snd), pattern(d.below(3000), step),
                            option_sets[d.below(static_cast<std::uint32_t>(option_sets.size()))]));
      if (d.one_in(3)) r.sock.send(pattern(d.below(5000)));
      if (d.one_in(3)) r.sock.recv_consume(d.below(5000));
      if (d.one_in(40)) r.sock.close();
      if (d.one_in(8)) r.now += d.below(3'000'000);
      EXPECT_LT(r.dispatch().size(), 200u);  // at most a window's worth, never a runaway
      check_invariants(r.sock, capacity);
      ++seen[static_cast<std::size_t>(r.sock.state())];
      ++steps;
      if (r.sock.state() == TcpState::Closed) break;
    }
  }
  EXPECT_GT(steps, 10000);
  for (TcpState s :
       {TcpState::SynReceived, TcpState::Established, TcpState::FinWait1, TcpState::FinWait2,
        TcpState::CloseWait, TcpState::Closing, TcpState::LastAck, TcpState::TimeWait}) {
    EXPECT_GT(seen[static_cast<std::size_t>(s)], 0) << to_string(s);
  }
}

}  // namespace
}  // namespace tarnel::netstack::tcp_test
