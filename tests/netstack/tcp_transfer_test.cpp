// Data transfer on one connection: acknowledgement timing, windows and scaling, MSS, congestion
// control, retransmission, window probes and keep-alives. Time is virtual and only moves when a
// test steps it.
#include <gtest/gtest.h>

#include <numeric>

#include "tcp_test_peer.hpp"

namespace tarnel::netstack::tcp_test {
namespace {

using enum TcpState;
constexpr std::uint8_t fin = tcp_flags::fin, rst = tcp_flags::rst;

std::size_t payload_total(const std::vector<Sent>& v) {
  return std::accumulate(v.begin(), v.end(), std::size_t{0},
                         [](std::size_t n, const Sent& s) { return n + s.payload.size(); });
}

TEST(TcpTransfer, SmallSegmentIsAcknowledgedAfterTenMilliseconds) {
  Rig r;
  r.open_passive();
  r.deliver(r.peer.next(ack_flag, bytes_of("x")));
  EXPECT_TRUE(r.dispatch().empty());
  ASSERT_EQ(r.sock.poll_at(r.now), r.now + tcp_delayed_ack);
  r.now += tcp_delayed_ack - 1;
  EXPECT_TRUE(r.dispatch().empty());
  r.now += 1;
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, r.peer.nxt);
}

TEST(TcpTransfer, EverySecondFullSegmentIsAcknowledgedAtOnce) {
  Rig r;
  r.open_passive();
  r.deliver(r.peer.next(ack_flag, pattern(1460)));
  EXPECT_TRUE(r.dispatch().empty());
  r.deliver(r.peer.next(ack_flag, pattern(1460)));
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, r.peer.nxt);
  EXPECT_FALSE(r.sock.timers().delayed_ack);
}

TEST(TcpTransfer, OutOfOrderSegmentsAreKeptAndDuplicateAcked) {
  Rig r;
  r.open_passive();
  std::uint32_t base = r.peer.nxt;
  std::vector<std::uint8_t> data = pattern(3000, 7);
  std::vector<std::uint8_t> a(data.begin(), data.begin() + 1000);
  std::vector<std::uint8_t> b(data.begin() + 1000, data.begin() + 2000);
  std::vector<std::uint8_t> c(data.begin() + 2000, data.end());
  // Each segment beyond the hole gets its own ACK through its own frame, and nothing more
  // follows in the poll's dispatch: one duplicate per segment, as the peer counts them.
  std::optional<TcpOutSegment> first =
      r.deliver(r.peer.make(ack_flag | fin, base + 2000, r.peer.ack, c));
  ASSERT_TRUE(first);
  Sent dup1 = copy_of(*first);
  std::optional<TcpOutSegment> second =
      r.deliver(r.peer.make(ack_flag, base + 1000, r.peer.ack, b));
  ASSERT_TRUE(second);
  Sent dup2 = copy_of(*second);
  EXPECT_TRUE(r.dispatch().empty());
  for (const Sent& dup : {dup1, dup2}) {
    EXPECT_EQ(dup.ack, base);
    EXPECT_EQ(dup.flags, ack_flag);
    EXPECT_TRUE(dup.payload.empty());
  }
  EXPECT_EQ(dup1.seq, dup2.seq);
  EXPECT_EQ(dup1.window, dup2.window);
  EXPECT_EQ(r.sock.recv_queue(), 0u);
  std::vector<Sent> out = r.exchange(r.peer.make(ack_flag, base, r.peer.ack, a));
  EXPECT_EQ(r.sock.state(), CloseWait);  // the early FIN counts once the gap is filled
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, base + 3001);
  ASSERT_EQ(r.sock.recv_queue(), 3000u);
  auto front = r.sock.recv_front(3000);
  EXPECT_TRUE(std::equal(front.begin(), front.end(), data.begin()));
}

// Several holes: every segment past one, and every segment that fills part of one, is
// acknowledged at once; the window edge stays where it was until the last hole closes.
TEST(TcpTransfer, EverySegmentAroundHolesGetsItsOwnAck) {
  Rig r(65536, 65536);
  r.open_passive(mss_1460_only);
  std::uint32_t base = r.peer.nxt;
  auto seg_at = [&](int i) {
    return r.peer.make(ack_flag, base + static_cast<std::uint32_t>(i) * 1000, r.peer.ack,
                       pattern(1000, static_cast<std::uint32_t>(i)));
  };
  // Segments 0..7 sent; 1 and 4 are lost; 2, 3, 5, 6, 7 arrive in one poll.
  ASSERT_FALSE(r.deliver(seg_at(0)));
  struct Step {
    int segment;
    std::uint32_t ack;  // in segments from base
  };
  const Step steps[] = {{2, 1}, {3, 1}, {5, 1}, {6, 1}, {7, 1}, {1, 4}, {4, 8}};
  std::optional<std::uint16_t> held_window;
  for (const Step& step : steps) {
    std::optional<TcpOutSegment> reply = r.deliver(seg_at(step.segment));
    ASSERT_TRUE(reply) << "segment " << step.segment;
    Sent ack = copy_of(*reply);
    EXPECT_EQ(ack.ack, base + step.ack * 1000) << "segment " << step.segment;
    EXPECT_TRUE(ack.payload.empty());
    if (step.ack == 1) {
      if (!held_window) held_window = ack.window;
      EXPECT_EQ(ack.window, *held_window) << "segment " << step.segment;
    }
  }
  EXPECT_TRUE(r.dispatch().empty());
  EXPECT_EQ(r.sock.recv_queue(), 8000u);
  // A segment sent again after it arrived: a duplicate ACK at once as well.
  std::optional<TcpOutSegment> again = r.deliver(seg_at(3));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ack, base + 8000);
  EXPECT_TRUE(r.dispatch().empty());
}

// A guest that offers SACK gets SACK-permitted in the SYN-ACK (after MSS and window scale) and
// then SACK blocks on every ACK while data waits beyond a hole: the block of the latest segment
// first, then the others from the lowest (RFC 2018 4). Without the offer, no blocks.
TEST(TcpTransfer, SackBlocksDescribeWhatWaitsBeyondTheHoles) {
  const std::vector<std::uint8_t> linux_like{2, 4, 0x05, 0xB4, 4, 2, 1, 3, 3, 7};
  for (bool offered : {true, false}) {
    SCOPED_TRACE(offered);
    Rig r(65536, 65536);
    Sent syn_ack = r.open_passive(offered ? linux_like : mss_1460_ws_7);
    std::vector<std::uint8_t> expected{2, 4, 0x05, 0xB4, 1, 3, 3, 3};
    if (offered) expected.insert(expected.end(), {1, 1, 4, 2});
    EXPECT_EQ(syn_ack.options, expected);
    const std::uint32_t base = r.peer.nxt;
    auto seg_at = [&](std::uint32_t i) {
      return r.peer.make(ack_flag, base + i * 1000, r.peer.ack, pattern(1000, i));
    };
    auto block = [&](std::uint32_t from, std::uint32_t to) {
      std::vector<std::uint8_t> b(8);
      for (int k = 0; k < 4; ++k) {
        b[static_cast<std::size_t>(k)] =
            static_cast<std::uint8_t>((base + from * 1000) >> (24 - 8 * k));
        b[static_cast<std::size_t>(4 + k)] =
            static_cast<std::uint8_t>((base + to * 1000) >> (24 - 8 * k));
      }
      return b;
    };
    auto sack_of = [&](std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> ranges) {
      if (!offered) return std::vector<std::uint8_t>{};
      std::vector<std::uint8_t> o{1, 1, 5, static_cast<std::uint8_t>(2 + 8 * ranges.size())};
      for (auto [from, to] : ranges) {
        std::vector<std::uint8_t> b = block(from, to);
        o.insert(o.end(), b.begin(), b.end());
      }
      return o;
    };
    struct Step {
      std::uint32_t segment;
      std::vector<std::uint8_t> options;
    };
    const Step steps[] = {
        {2, sack_of({{2, 3}})},
        {5, sack_of({{5, 6}, {2, 3}})},
        {3, sack_of({{2, 4}, {5, 6}})},
        {0, sack_of({{2, 4}, {5, 6}})},  // in order but the holes stay
        {1, sack_of({{5, 6}})},          // the first hole fills: one range is left
    };
    for (const Step& step : steps) {
      std::optional<TcpOutSegment> reply = r.deliver(seg_at(step.segment));
      ASSERT_TRUE(reply) << "segment " << step.segment;
      Sent ack = copy_of(*reply);
      EXPECT_EQ(ack.ack, base + (step.segment == 1 ? 4000u : step.segment == 0 ? 1000u : 0u));
      EXPECT_EQ(ack.options, step.options) << "segment " << step.segment;
      EXPECT_TRUE(tcp_options_well_formed(ack.options));
    }
    std::vector<Sent> done = r.exchange(seg_at(4));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].ack, base + 6000);
    EXPECT_TRUE(done[0].options.empty());
  }
}

TEST(TcpTransfer, DuplicateAcksKeepTheirWindowWhileTheOwnerReads) {
  Rig r(8192, 8192);
  r.open_passive(mss_1460_only);
  for (int i = 0; i < 4; ++i) r.deliver(r.peer.next(ack_flag, pattern(1460)));
  r.dispatch();
  std::uint32_t hole = r.peer.nxt;
  r.peer.nxt += 1460;  // this segment is lost
  std::vector<std::uint16_t> windows;
  for (int i = 0; i < 3; ++i) {
    r.sock.recv_consume(1460);  // the owner reads between the arrivals
    std::vector<Sent> out = r.exchange(r.peer.next(ack_flag, pattern(100)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, hole);
    windows.push_back(out[0].window);
  }
  EXPECT_EQ(windows[0], windows[1]);
  EXPECT_EQ(windows[1], windows[2]);
  std::vector<Sent> out = r.exchange(r.peer.make(ack_flag, hole, r.peer.ack, pattern(1460)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, r.peer.nxt);
  EXPECT_GT(out[0].window, windows[0]);  // the edge moves again once the hole is filled
}

TEST(TcpTransfer, OverlappingAndDuplicateSegments) {
  Rig r;
  r.open_passive();
  std::uint32_t base = r.peer.nxt;
  std::vector<std::uint8_t> data = pattern(300, 3);
  r.deliver(r.peer.make(ack_flag, base, r.peer.ack, {data.begin(), data.begin() + 200}));
  r.deliver(r.peer.make(ack_flag, base + 100, r.peer.ack, {data.begin() + 100, data.end()}));
  EXPECT_EQ(r.sock.tcb().rcv_nxt.value, base + 300);
  std::vector<Sent> out =
      r.exchange(r.peer.make(ack_flag, base, r.peer.ack, {data.begin(), data.begin() + 50}));
  EXPECT_EQ(r.dropped, SegmentDrop::OutOfWindow);
  ASSERT_EQ(out.size(), 1u);  // the old copy is acknowledged at once
  EXPECT_EQ(out[0].ack, base + 300);
  auto front = r.sock.recv_front(1000);
  ASSERT_EQ(front.size(), 300u);
  EXPECT_TRUE(std::equal(front.begin(), front.end(), data.begin()));
}

TEST(TcpTransfer, SegmentSizeFollowsThePeersMss) {
  struct Case {
    std::vector<std::uint8_t> options;
    std::size_t expected;
  };
  const Case cases[] = {
      {{}, 536},
      {{2, 4, 0x02, 0x18}, 536},
      {{2, 4, 0x01, 0x00}, 256},
      {{2, 4, 0x05, 0xB4}, 1460},
      {{2, 4, 0x23, 0x28}, 1460},  // 9000: capped at ours
  };
  for (const Case& c : cases) {
    Rig r;
    r.open_passive(c.options);
    r.sock.send(pattern(5000));
    std::vector<Sent> out = r.dispatch();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].payload.size(), c.expected);
    for (const Sent& s : out) EXPECT_LE(s.payload.size(), c.expected);
  }
}

TEST(TcpTransfer, WindowScalingBothWays) {
  Rig r(262144, 262144);
  r.peer.window = 100;
  r.open_passive(mss_1460_ws_7);
  EXPECT_EQ(r.sock.tcb().snd_wnd, 100u << 7);
  r.deliver(r.peer.next(ack_flag, bytes_of("a")));
  r.now += tcp_delayed_ack;
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].window, (262144 - 1) >> 3);

  Rig plain(262144, 262144);
  plain.open_passive(mss_1460_only);
  plain.deliver(plain.peer.next(ack_flag, bytes_of("a")));
  plain.now += tcp_delayed_ack;
  out = plain.dispatch();
  ASSERT_EQ(out.size(), 1u);
  // The right edge moves only in steps of an MSS or more: one byte in leaves it where it was.
  EXPECT_EQ(out[0].window, 65534);
}

TEST(TcpTransfer, PeerScaleAbove14IsClamped) {
  Rig r;
  r.peer.window = 2;
  r.open_passive({3, 3, 20, 1});
  EXPECT_EQ(r.sock.tcb().snd_scale, 14);
  EXPECT_EQ(r.sock.tcb().snd_wnd, 2u << 14);
}

TEST(TcpTransfer, InitialWindowIsTenSegments) {
  Rig r(65536, 262144);
  r.open_passive(mss_1460_ws_7);
  r.peer.window = 65535;
  r.ack_all({});  // window 65535 << 7
  r.sock.send(pattern(100000));
  std::vector<Sent> out = r.dispatch();
  EXPECT_EQ(out.size(), 10u);
  EXPECT_EQ(payload_total(out), 14600u);
  // Each ACK in slow start lets two more segments go.
  std::vector<Sent> first(out.begin(), out.begin() + 1);
  r.ack_all(first);
  EXPECT_EQ(r.dispatch().size(), 2u);
}

TEST(TcpTransfer, SendWindowLimitsAndSillyWindowAvoidance) {
  Rig r;
  r.peer.window = 3000;
  r.open_passive(mss_1460_only);
  r.sock.set_nagle(false);
  r.sock.send(pattern(5000));
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 2u);  // 2920 bytes; the last 80 of the window wait
  EXPECT_EQ(payload_total(out), 2920u);
  r.ack_all(out);
  out = r.dispatch();
  EXPECT_EQ(payload_total(out), 2080u);
}

TEST(TcpTransfer, NagleHoldsASmallSegmentWhileDataIsInFlight) {
  for (bool nagle : {true, false}) {
    Rig r;
    r.open_passive();
    r.sock.set_nagle(nagle);
    r.sock.send(bytes_of("first"));
    EXPECT_EQ(r.dispatch().size(), 1u);
    r.sock.send(bytes_of("second"));
    std::vector<Sent> out = r.dispatch();
    EXPECT_EQ(out.size(), nagle ? 0u : 1u);
  }
}

TEST(TcpTransfer, RetransmissionBacksOffAndKarnSkipsTheSample) {
  Rig r;
  r.open_passive();
  r.sock.send(bytes_of("lost"));
  Instant sent_at = r.now;
  ASSERT_EQ(r.dispatch().size(), 1u);
  Duration expected = r.sock.rtt().rto();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(r.sock.poll_at(r.now), sent_at + expected) << i;
    r.now = sent_at + expected;
    std::vector<Sent> out = r.dispatch();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "lost");
    sent_at = r.now;
    expected *= 2;
  }
  EXPECT_EQ(r.sock.congestion().cwnd(), r.sock.tcb().snd_mss);
  std::optional<Duration> srtt = r.sock.rtt().srtt();
  r.now += 10'000;
  r.peer.ack += 4;
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  // Only a retransmitted segment was acknowledged: no sample; the progress ends the back-off.
  EXPECT_EQ(r.sock.rtt().srtt(), srtt);
  EXPECT_EQ(r.sock.rtt().back_offs(), 0);
  EXPECT_FALSE(r.sock.timers().retransmit);
  r.sock.send(bytes_of("next"));
  std::vector<Sent> out = r.dispatch();
  r.now += 10'000;
  r.ack_all(out);
  EXPECT_NE(r.sock.rtt().srtt(), srtt);
}

TEST(TcpTransfer, RoundTripSamplesFollowRfc6298) {
  RttEstimator e;
  EXPECT_EQ(e.rto(), tcp_initial_rto);
  e.sample(100'000);
  EXPECT_EQ(e.srtt(), 100'000);
  EXPECT_EQ(e.rto(), 300'000);  // 100 + 4 * 50 ms
  e.sample(200'000);
  EXPECT_EQ(e.srtt(), 112'500);
  EXPECT_EQ(e.rto(), 112'500 + 4 * 62'500);
  e.sample(1'000);
  EXPECT_GE(e.rto(), tcp_min_rto);
}

TEST(TcpTransfer, HandshakeAndDataAreTimed) {
  Rig r;
  ASSERT_TRUE(r.sock.listen(gateway_end));
  r.deliver(r.peer.make(tcp_flags::syn, r.peer.iss, 0));
  r.peer.nxt = r.peer.iss + 1;
  std::vector<Sent> out = r.dispatch();
  r.peer.ack = out[0].seq + 1;
  r.now += 80'000;
  r.deliver(r.peer.next(ack_flag));
  EXPECT_EQ(r.sock.rtt().srtt(), 80'000);
  r.sock.send(bytes_of("timed"));
  out = r.dispatch();
  r.now += 160'000;
  r.ack_all(out);
  EXPECT_EQ(r.sock.rtt().srtt(), 90'000);  // 7/8 * 80 + 1/8 * 160 ms
}

TEST(TcpTransfer, TimeoutBackOffStopsAtSixtySeconds) {
  RttEstimator e;
  for (int i = 0; i < 10; ++i) e.back_off();
  EXPECT_EQ(e.rto(), tcp_max_rto);
  e.sample(300'000);
  EXPECT_EQ(e.rto(), 900'000);  // 300 + 4 * 150 ms, back-off forgotten
}

TEST(TcpTransfer, GivesUpWithAResetAfterTheLastBackOff) {
  Rig r;
  r.open_passive();
  r.sock.send(bytes_of("x"));
  r.dispatch();
  std::vector<Sent> last;
  for (int i = 0; i < 40 && r.sock.state() != Closed; ++i) last = r.run_to_next_timer();
  EXPECT_EQ(r.sock.state(), Closed);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].has(rst));
}

TEST(TcpTransfer, ThreeDuplicateAcksRetransmitAtOnceThenNewReno) {
  Rig r(65536, 262144);
  r.open_passive();
  r.sock.send(pattern(14600));
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 10u);
  std::uint32_t una = out[0].seq;
  // Segment 1 arrives, 2 is lost, 3.. bring duplicate ACKs.
  r.peer.ack = una + 1460;
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  EXPECT_TRUE(r.dispatch().empty());
  for (int i = 0; i < 2; ++i) r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  EXPECT_TRUE(r.dispatch().empty());
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  EXPECT_TRUE(r.sock.congestion().in_recovery());
  std::vector<Sent> rtx = r.dispatch();
  ASSERT_GE(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].seq, una + 1460);
  EXPECT_EQ(rtx[0].payload.size(), 1460u);
  EXPECT_EQ(r.sock.congestion().ssthresh(), 13140u / 2);  // half of what was in flight
  // A partial ACK (up to segment 5) sends the next hole at once.
  r.peer.ack = una + 4 * 1460;
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  rtx = r.dispatch();
  ASSERT_GE(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].seq, una + 4 * 1460);
  EXPECT_TRUE(r.sock.congestion().in_recovery());
  // The full ACK ends recovery.
  r.peer.ack = r.sock.tcb().snd_max.value;
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  EXPECT_FALSE(r.sock.congestion().in_recovery());
  EXPECT_EQ(r.sock.congestion().cwnd(), 6570u);  // ssthresh, not what little is in flight
}

// With SACK, Linux lets the window grow in its duplicate ACKs; those with SACK blocks still
// count, those without (and a window that moved) do not.
TEST(TcpTransfer, DuplicatesWithSackBlocksCountThoughTheWindowGrows) {
  for (bool with_sack : {true, false}) {
    SCOPED_TRACE(with_sack);
    Rig r(65536, 262144);
    r.open_passive({2, 4, 0x05, 0xB4, 4, 2, 1, 3, 3, 7});
    r.sock.send(pattern(14600));
    std::vector<Sent> out = r.dispatch();
    ASSERT_EQ(out.size(), 10u);
    r.peer.ack = out[0].seq + 1460;
    r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
    const std::vector<std::uint8_t> sack{1, 1, 5, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
      r.peer.window = static_cast<std::uint16_t>(r.peer.window - 100 + 10 * i);
      r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack, {},
                            with_sack ? sack : std::vector<std::uint8_t>{}));
    }
    EXPECT_EQ(r.sock.congestion().in_recovery(), with_sack);
  }
}

std::vector<std::uint8_t> sack_option(std::uint32_t begin, std::uint32_t end) {
  std::vector<std::uint8_t> o{1, 1, 5, 10};
  for (std::uint32_t v : {begin, end}) {
    for (int shift = 24; shift >= 0; shift -= 8) o.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return o;
}

// In recovery, a SACK of data sent after the resend of the oldest segment, while that resend
// has not arrived, means the resend was lost: it goes once more, at once, not at the timeout.
// A partial ACK leaves at least two segments of window, so that the peer answers at once.
TEST(TcpTransfer, ALostResendIsSentAgainOnceLaterDataIsSacked) {
  Rig r(65536, 262144);
  r.open_passive({2, 4, 0x05, 0xB4, 4, 2, 1, 3, 3, 7});
  r.sock.send(pattern(40 * 1460));
  std::vector<Sent> out = r.dispatch();
  const std::uint32_t una = out[0].seq;
  const std::uint32_t hole = una + 1460;
  r.peer.ack = hole;  // segment 2 is lost
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  r.dispatch();
  auto dup = [&](std::uint32_t sack_end) {
    r.deliver(
        r.peer.make(ack_flag, r.peer.nxt, r.peer.ack, {}, sack_option(hole + 1460, sack_end)));
    return r.dispatch();
  };
  for (int i = 0; i < 3; ++i) out = dup(hole + 1460 * static_cast<std::uint32_t>(2 + i));
  ASSERT_TRUE(r.sock.congestion().in_recovery());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq, hole);  // the fast retransmit
  const std::uint32_t resent_at_max =
      r.sock.tcb().snd_max.value - 1460 * static_cast<std::uint32_t>(out.size() - 1);
  // Further duplicates inflate the window until new data flows; they SACK only older data.
  std::optional<Sent> after;
  for (int i = 0; i < 20 && !after; ++i) {
    out = dup(resent_at_max);
    EXPECT_TRUE(out.empty() || out[0].seq != hole);  // the resend may still come
    if (!out.empty()) after = out[0];
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->seq, resent_at_max);
  out = dup(after->seq + 1460);  // a segment sent after the resend arrived first
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq, hole);
  out = dup(after->seq + 1460);
  EXPECT_TRUE(out.empty() || out[0].seq != hole);  // once per resend
  // The resend arrives: a partial ACK, with the window at two segments at least.
  r.peer.ack = hole + 1460 * 30;
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  EXPECT_GE(r.sock.congestion().cwnd(), 2u * 1460u);
}

// The first two duplicate ACKs each let one new segment out beyond cwnd (RFC 3042), the third
// starts the fast retransmit.
TEST(TcpTransfer, LimitedTransmitOnTheFirstTwoDuplicates) {
  Rig r(65536, 262144);
  r.open_passive();
  r.sock.send(pattern(20 * 1460));
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 10u);
  const std::uint32_t una = out[0].seq;
  r.peer.ack = una + 1460;  // segment 2 is lost
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  r.dispatch();
  const std::uint32_t snd_max = r.sock.tcb().snd_max.value;
  for (std::uint32_t dup = 1; dup <= 2; ++dup) {
    r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
    out = r.dispatch();
    ASSERT_EQ(out.size(), 1u) << "duplicate " << dup;
    EXPECT_EQ(out[0].seq, snd_max + (dup - 1) * 1460);  // new data, not a resend
  }
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  EXPECT_TRUE(r.sock.congestion().in_recovery());
  out = r.dispatch();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].seq, una + 1460);
}

TEST(TcpTransfer, DuplicatesAfterATimeoutDoNotStartFastRetransmit) {
  Rig r(65536, 262144);
  r.open_passive();
  r.sock.send(pattern(14600));
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 10u);
  std::uint32_t una = out[0].seq;
  out = r.run_to_next_timer();  // the tail probe first, also lost
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, una + 9 * 1460);
  out = r.run_to_next_timer();  // the whole flight is lost: go back to its start
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, una);
  r.peer.ack = una + 1460;
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  out = r.dispatch();
  ASSERT_EQ(out.size(), 2u);  // slow start again from one segment
  // The peer had kept segments 3 to 10 after all and answers the resend with duplicates.
  for (int i = 0; i < 4; ++i) r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  EXPECT_FALSE(r.sock.congestion().in_recovery());
  EXPECT_TRUE(r.dispatch().empty());
}

// A flight that hears nothing for two round trips sends its last segment again, once, well
// before the retransmission timeout; the timeout then counts from the probe. A lone segment
// waits for the peer's longest delayed ACK, so its timeout comes first.
TEST(TcpTransfer, TailProbeResendsTheLastSegmentOnce) {
  struct Case {
    std::size_t bytes;
    bool probes;
  };
  const Case cases[] = {{4 * 1460, true}, {2 * 1460, true}, {1460, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Rig r(65536, 262144);
    r.open_passive();
    r.sock.send(pattern(100));
    std::vector<Sent> first = r.dispatch();
    r.now += 20'000;  // a round trip of 20 ms after the handshake's of 0: SRTT 2.5 ms
    r.ack_all(first);
    ASSERT_EQ(r.sock.rtt().srtt(), Duration{2'500});
    const Instant sent_at = r.now;
    r.sock.send(pattern(c.bytes));
    std::vector<Sent> flight = r.dispatch();
    ASSERT_FALSE(flight.empty());
    const Sent& last = flight.back();
    std::optional<Instant> at = r.sock.poll_at(r.now);
    ASSERT_TRUE(at);
    if (!c.probes) {
      EXPECT_EQ(*at, sent_at + r.sock.rtt().rto());
      continue;
    }
    EXPECT_EQ(*at, sent_at + 5'000);  // two round trips
    std::vector<Sent> probe = r.run_to_next_timer();
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].seq, last.seq);
    EXPECT_EQ(probe[0].payload, last.payload);
    EXPECT_EQ(r.sock.tcb().snd_una.value, flight.front().seq);
    EXPECT_EQ(r.sock.timers().retransmit, r.now + r.sock.rtt().rto());
    EXPECT_FALSE(r.sock.timers().tail_probe);  // one probe per flight
    std::vector<Sent> rtx = r.run_to_next_timer();
    ASSERT_FALSE(rtx.empty());
    EXPECT_EQ(rtx[0].seq, flight.front().seq);  // then the timeout goes back to the start
  }
}

// The ACK a probe brings in ends the flight's probe: the next flight may have its own.
TEST(TcpTransfer, AnAckAfterTheProbeArmsTheNextOne) {
  Rig r(65536, 262144);
  r.open_passive();
  r.sock.send(pattern(4 * 1460));
  std::vector<Sent> flight = r.dispatch();
  std::vector<Sent> probe = r.run_to_next_timer();
  ASSERT_EQ(probe.size(), 1u);
  r.ack_all(flight);  // the last ACK had been lost; the probe's duplicate brings it again
  EXPECT_EQ(r.sock.send_queue(), 0u);
  EXPECT_FALSE(r.sock.timers().tail_probe);
  EXPECT_FALSE(r.sock.timers().retransmit);
  r.sock.send(pattern(3 * 1460));
  r.dispatch();
  EXPECT_TRUE(r.sock.timers().tail_probe);
}

TEST(TcpTransfer, ZeroWindowIsProbed) {
  Rig r;
  r.open_passive(mss_1460_only);
  r.peer.window = 0;
  r.ack_all({});
  r.sock.send(bytes_of("abc"));
  EXPECT_EQ(r.sock.poll_at(r.now), r.now);  // a poll now starts the persist timer
  EXPECT_TRUE(r.dispatch().empty());
  std::optional<Instant> probe_at = r.sock.poll_at(r.now);
  ASSERT_TRUE(probe_at);
  Duration first_gap = *probe_at - r.now;
  r.now = *probe_at;
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, bytes_of("a"));
  // The peer keeps its window shut and does not take the byte.
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  probe_at = r.sock.poll_at(r.now);
  ASSERT_TRUE(probe_at);
  EXPECT_EQ(*probe_at - r.now, 2 * first_gap);
  r.now = *probe_at;
  out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, bytes_of("a"));
  // Now it opens: the rest goes, the probe byte first.
  r.peer.window = 1000;
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, bytes_of("abc"));
}

TEST(TcpTransfer, KeepAliveProbesAnIdleConnection) {
  Rig r;
  r.sock.set_keep_alive(60 * microseconds_per_second);
  r.open_passive();
  Instant start = r.now;
  ASSERT_EQ(r.sock.poll_at(r.now), start + 60 * microseconds_per_second);
  for (int i = 1; i <= 3; ++i) {
    std::vector<Sent> out = r.run_to_next_timer();
    EXPECT_EQ(r.now, start + i * 60 * microseconds_per_second);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, r.sock.tcb().snd_una.value - 1);
    EXPECT_TRUE(out[0].payload.empty());
    EXPECT_EQ(r.sock.state(), Established);  // no answer never ends it
  }
  r.deliver(r.peer.make(ack_flag, r.peer.nxt, r.peer.ack));
  EXPECT_EQ(r.sock.poll_at(r.now), r.now + 60 * microseconds_per_second);
}

TEST(TcpTransfer, WindowReopensAsTheOwnerReads) {
  Rig r(4096, 4096);
  r.open_passive(mss_1460_only);
  for (int i = 0; i < 3; ++i) r.deliver(r.peer.next(ack_flag, pattern(1365)));
  r.now += tcp_delayed_ack;
  std::vector<Sent> out = r.dispatch();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back().window, 1);  // 4096 - 4095
  r.sock.recv_consume(100);         // not worth announcing
  EXPECT_TRUE(r.dispatch().empty());
  r.sock.recv_consume(3000);
  out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].window, 3101);
  EXPECT_EQ(out[0].ack, r.peer.nxt);
}

TEST(TcpTransfer, DataBeyondTheWindowIsCut) {
  Rig r(1000, 1000);
  r.open_passive(mss_1460_only);
  r.deliver(r.peer.next(ack_flag | fin, pattern(1200)));
  EXPECT_EQ(r.sock.recv_queue(), 1000u);
  EXPECT_EQ(r.sock.state(), Established);  // the FIN lay past the window
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].window, 0);
  EXPECT_EQ(out[0].ack, r.peer.nxt - 201);
}

TEST(TcpTransfer, NoRouteKeepsTheWorkForLater) {
  Rig r;
  r.open_passive();
  r.sock.send(bytes_of("held"));
  r.emitter.no_route = true;
  EXPECT_FALSE(r.sock.dispatch(r.now, r.emitter));
  EXPECT_EQ(r.sock.poll_at(r.now), r.now);
  r.emitter.no_route = false;
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, bytes_of("held"));
}

TEST(TcpTransfer, SendRingWrapsIntoTwoPayloadSpans) {
  Rig r(4096, 3000);
  r.open_passive(mss_1460_only);
  r.sock.set_nagle(false);
  r.sock.send(pattern(2000));
  r.ack_all(r.dispatch());
  std::vector<std::uint8_t> next = pattern(2500, 9);
  ASSERT_EQ(r.sock.send(next), 2500u);  // wraps around the 3000-byte ring
  std::vector<Sent> out = r.dispatch();
  std::vector<std::uint8_t> got;
  for (const Sent& s : out) got.insert(got.end(), s.payload.begin(), s.payload.end());
  EXPECT_EQ(got, next);
}

TEST(TcpTransfer, ActiveOpenOffersScaleAndUsesItOnlyIfAnswered) {
  for (bool answered : {true, false}) {
    Rig r(262144, 262144);
    ASSERT_TRUE(r.sock.connect(gateway_end, guest_end, 100));
    std::vector<Sent> out = r.dispatch();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].options, (std::vector<std::uint8_t>{2, 4, 0x05, 0xB4, 1, 3, 3, 3}));
    r.deliver(r.peer.make(tcp_flags::syn | ack_flag, 7000, 101, {},
                          answered ? mss_1460_ws_7 : mss_1460_only));
    EXPECT_EQ(r.sock.state(), Established);
    EXPECT_EQ(r.sock.tcb().rcv_scale, answered ? 3 : 0);
  }
}

TEST(TcpTransfer, LostSynAndSynAckAreSentAgain) {
  for (bool active : {true, false}) {
    Rig r;
    if (active) {
      ASSERT_TRUE(r.sock.connect(gateway_end, guest_end, 77));
    } else {
      ASSERT_TRUE(r.sock.listen(gateway_end));
      r.deliver(r.peer.make(tcp_flags::syn, 5000, 0));
    }
    std::vector<Sent> first = r.dispatch();
    ASSERT_EQ(first.size(), 1u);
    Instant sent_at = r.now;
    std::vector<Sent> again = r.run_to_next_timer();
    EXPECT_EQ(r.now - sent_at, tcp_initial_rto);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].flags, first[0].flags);
    EXPECT_EQ(again[0].seq, first[0].seq);
    EXPECT_EQ(again[0].options, first[0].options);
    again = r.run_to_next_timer();
    EXPECT_EQ(r.now - sent_at, 3 * tcp_initial_rto);
    ASSERT_EQ(again.size(), 1u);
  }
}

TEST(TcpTransfer, SequenceNumbersWrapDuringATransfer) {
  Rig r(65536, 65536);
  ASSERT_TRUE(r.sock.connect(gateway_end, guest_end, 0xFFFFF000u));
  r.sock.set_nagle(false);
  r.dispatch();
  r.peer.iss = 0xFFFFFE00u;
  r.deliver(r.peer.make(tcp_flags::syn | ack_flag, r.peer.iss, 0xFFFFF001u, {}, mss_1460_only));
  r.peer.nxt = r.peer.iss + 1;
  r.peer.ack = 0xFFFFF001u;
  ASSERT_EQ(r.sock.state(), Established);
  r.dispatch();
  std::vector<std::uint8_t> up = pattern(20000, 1), down = pattern(20000, 2);
  std::vector<std::uint8_t> got_up;
  std::size_t written = 0;
  for (int round = 0; round < 100 && (got_up.size() < up.size() || r.sock.recv_queue() < 20000);
       ++round) {
    written += r.sock.send(std::span(up).subspan(written));
    std::vector<Sent> out = r.dispatch();
    for (const Sent& s : out) got_up.insert(got_up.end(), s.payload.begin(), s.payload.end());
    r.ack_all(out);
    std::size_t at = r.peer.nxt - (r.peer.iss + 1);
    if (at < down.size()) {
      std::size_t n = std::min<std::size_t>(1460, down.size() - at);
      r.deliver(r.peer.next(ack_flag, {down.begin() + at, down.begin() + at + n}));
    }
  }
  EXPECT_EQ(got_up, up);
  ASSERT_EQ(r.sock.recv_queue(), down.size());
  std::vector<std::uint8_t> got_down;
  for (int i = 0; i < 4 && r.sock.recv_queue() > 0; ++i) {
    auto f = r.sock.recv_front(r.sock.recv_queue());
    got_down.insert(got_down.end(), f.begin(), f.end());
    r.sock.recv_consume(f.size());
  }
  EXPECT_EQ(got_down, down);
  EXPECT_LT(r.sock.tcb().snd_una.value, 0x10000u);  // both directions went past 2^32
  EXPECT_LT(r.sock.tcb().rcv_nxt.value, 0x10000u);
}

}  // namespace
}  // namespace tarnel::netstack::tcp_test
