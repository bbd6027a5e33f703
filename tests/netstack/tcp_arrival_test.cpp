// Segment arrival state by state: what each kind of segment does to a socket in each state, what
// it answers at once and what it leaves due for dispatch.
#include <gtest/gtest.h>

#include "tcp_test_peer.hpp"

namespace tarnel::netstack::tcp_test {
namespace {

using enum TcpState;
using enum SegmentDrop;
constexpr std::uint8_t syn = tcp_flags::syn, fin = tcp_flags::fin, rst = tcp_flags::rst;
constexpr std::optional<SegmentDrop> taken;  // the socket took the segment

// Brings a fresh rig into `state` by an ordinary exchange; every segment the socket sent on the
// way has been dispatched and taken.
void bring_to(Rig& r, TcpState state) {
  switch (state) {
    case Listen:
      ASSERT_TRUE(r.sock.listen(gateway_end));
      return;
    case SynSent:
      ASSERT_TRUE(r.sock.connect(gateway_end, guest_end, 900));
      ASSERT_EQ(r.dispatch().size(), 1u);
      return;
    case SynReceived: {
      ASSERT_TRUE(r.sock.listen(gateway_end));
      r.deliver(r.peer.make(syn, r.peer.iss, 0, {}, mss_1460_ws_7));
      r.peer.nxt = r.peer.iss + 1;
      std::vector<Sent> out = r.dispatch();
      ASSERT_EQ(out.size(), 1u);
      r.peer.ack = out[0].seq + 1;
      return;
    }
    case Established:
      r.open_passive();
      return;
    case FinWait1:
    case FinWait2:
    case Closing:
    case TimeWait: {
      r.open_passive();
      r.sock.close();
      std::vector<Sent> out = r.dispatch();
      ASSERT_EQ(out.size(), 1u);
      ASSERT_TRUE(out[0].has(fin));
      if (state == FinWait1) return;
      if (state == Closing) {
        r.deliver(r.peer.next(ack_flag | fin));
        r.dispatch();
        return;
      }
      r.ack_all(out);
      if (state == TimeWait) {
        r.deliver(r.peer.next(ack_flag | fin));
        r.dispatch();
      }
      return;
    }
    case CloseWait:
    case LastAck:
      r.open_passive();
      r.deliver(r.peer.next(ack_flag | fin));
      r.dispatch();
      if (state == LastAck) {
        r.sock.close();
        ASSERT_EQ(r.dispatch().size(), 1u);
      }
      return;
    case Closed:
      return;
  }
}

const TcpState synchronized_states[] = {SynReceived, Established, FinWait1, FinWait2,
                                        CloseWait,   Closing,     LastAck,  TimeWait};

TEST(TcpArrival, ExchangesReachEveryState) {
  for (TcpState s : synchronized_states) {
    Rig r;
    bring_to(r, s);
    EXPECT_EQ(r.sock.state(), s) << to_string(s);
  }
}

// Resets and SYNs in the synchronized states (RFC 5961): only an exact reset ends the
// connection; one elsewhere in the window, or any SYN, gets a challenge ACK.
TEST(TcpArrival, ResetsAndSynsInSynchronizedStates) {
  enum class Kind { RstExact, RstInWindow, RstOutside, SynInWindow, SynOld };
  struct Case {
    Kind kind;
    const char* name;
    std::optional<SegmentDrop> drop;  // TIME-WAIT drops every SYN as InTimeWait
  };
  const Case cases[] = {{Kind::RstExact, "exact reset", taken},
                        {Kind::RstInWindow, "in-window reset", ResetNotExact},
                        {Kind::RstOutside, "reset outside the window", ResetOutOfWindow},
                        {Kind::SynInWindow, "SYN in the window", SynInWindow},
                        {Kind::SynOld, "SYN before the window", OutOfWindow}};
  for (TcpState s : synchronized_states) {
    for (const Case& c : cases) {
      Rig r;
      bring_to(r, s);
      std::uint32_t rcv_nxt = r.sock.tcb().rcv_nxt.value;
      std::uint32_t seq = rcv_nxt;
      if (c.kind == Kind::RstInWindow || c.kind == Kind::SynInWindow) seq = rcv_nxt + 100;
      if (c.kind == Kind::RstOutside) seq = rcv_nxt + 1'000'000;
      if (c.kind == Kind::SynOld) seq = rcv_nxt - 1'000;
      bool is_rst = c.kind <= Kind::RstOutside;
      std::uint8_t flags = is_rst ? rst : syn;
      EXPECT_FALSE(r.deliver(r.peer.make(flags, seq, 0))) << to_string(s) << ", " << c.name;
      std::vector<Sent> out = r.dispatch();
      std::string where = std::string(to_string(s)) + ", " + c.name;
      EXPECT_EQ(r.dropped, !is_rst && s == TimeWait ? InTimeWait : c.drop) << where;
      if (c.kind == Kind::RstExact) {
        EXPECT_EQ(r.sock.state(), s == SynReceived ? Listen : Closed) << where;
        EXPECT_TRUE(out.empty()) << where;
        continue;
      }
      EXPECT_EQ(r.sock.state(), s) << where;
      if (c.kind == Kind::RstOutside) {
        EXPECT_TRUE(out.empty()) << where;
        continue;
      }
      ASSERT_EQ(out.size(), 1u) << where;
      if (s == SynReceived && c.kind == Kind::SynOld) {
        EXPECT_TRUE(out[0].has(ack_flag)) << where;  // answered like any unacceptable segment
      } else {
        EXPECT_EQ(out[0].flags, ack_flag) << where;
      }
      EXPECT_EQ(out[0].ack, rcv_nxt) << where;
      EXPECT_TRUE(out[0].payload.empty()) << where;
    }
  }
}

// Unacceptable segments (RFC 9293 3.10.7.4 first) are acknowledged and dropped, in every
// synchronized state; so are ACKs of data never sent.
TEST(TcpArrival, UnacceptableSegmentsAreAcknowledged) {
  for (TcpState s : synchronized_states) {
    for (int kind = 0; kind < 3; ++kind) {
      Rig r;
      bring_to(r, s);
      if (s == SynReceived && kind == 2) continue;  // covered by the SYN-RECEIVED tests
      std::uint32_t rcv_nxt = r.sock.tcb().rcv_nxt.value;
      std::uint32_t snd_max = r.sock.tcb().snd_max.value;
      std::size_t queued = r.sock.recv_queue();
      std::vector<Sent> out;
      if (kind == 0)
        out = r.exchange(r.peer.make(ack_flag, rcv_nxt - 3000, r.peer.ack, pattern(10)));
      if (kind == 1) {
        out = r.exchange(r.peer.make(ack_flag, rcv_nxt + 2'000'000, r.peer.ack, pattern(10)));
      }
      if (kind == 2) out = r.exchange(r.peer.make(ack_flag, rcv_nxt, snd_max + 500, pattern(10)));
      std::string where = std::string(to_string(s)) + ", kind " + std::to_string(kind);
      std::optional<SegmentDrop> drop = kind == 2 ? AckBeyondSent : OutOfWindow;
      EXPECT_EQ(r.dropped, s == TimeWait ? InTimeWait : drop) << where;
      EXPECT_EQ(r.sock.state(), s) << where;
      EXPECT_EQ(r.sock.recv_queue(), queued) << where;
      ASSERT_EQ(out.size(), 1u) << where;
      EXPECT_TRUE(out[0].has(ack_flag)) << where;
      EXPECT_EQ(out[0].ack, rcv_nxt) << where;
    }
  }
}

// Through the interface a listener sees no ACK and no RST (accepts() refuses them); handed one
// directly, it answers an ACK as the interface does.
TEST(TcpArrival, ListenTakesOnlyASyn) {
  struct Case {
    std::uint8_t flags;
    bool reset_reply;
    std::optional<SegmentDrop> drop;
  };
  const Case cases[] = {
      {rst, false, ListenNotSyn},
      {rst | ack_flag, false, ListenNotSyn},
      {ack_flag, true, ListenNotSyn},
      {syn | ack_flag, true, ListenNotSyn},
      {fin, false, ListenNotSyn},
      {0, false, ListenNotSyn},
      {syn, false, taken},
  };
  for (const Case& c : cases) {
    Rig r;
    bring_to(r, Listen);
    std::optional<TcpOutSegment> reply = r.deliver(r.peer.make(c.flags, 777, 4242));
    EXPECT_EQ(reply.has_value(), c.reset_reply) << int{c.flags};
    if (reply) {
      EXPECT_EQ(reply->flags, rst);
      EXPECT_EQ(reply->seq, 4242u);
      EXPECT_EQ(reply->src, gateway_end);
      EXPECT_EQ(reply->dst, guest_end);
    }
    EXPECT_EQ(r.dropped, c.drop) << int{c.flags};
    EXPECT_EQ(r.sock.state(), c.drop ? Listen : SynReceived) << int{c.flags};
  }
}

TEST(TcpArrival, SynAckAnnouncesMssAndScaleOnlyWhenAsked) {
  for (bool with_scale : {true, false}) {
    Rig r(262144, 262144);
    Sent syn_ack = r.open_passive(with_scale ? mss_1460_ws_7 : mss_1460_only);
    EXPECT_EQ(syn_ack.flags, syn | ack_flag);
    EXPECT_EQ(syn_ack.ack, r.peer.iss + 1);
    std::vector<std::uint8_t> expected{2, 4, 0x05, 0xB4};
    if (with_scale) expected.insert(expected.end(), {1, 3, 3, 3});
    EXPECT_EQ(syn_ack.options, expected);
    EXPECT_EQ(syn_ack.window, 65535);  // a SYN's window is never scaled
    EXPECT_EQ(r.sock.tcb().rcv_scale, with_scale ? 3 : 0);
    EXPECT_EQ(r.sock.tcb().snd_scale, with_scale ? 7 : 0);
  }
}

TEST(TcpArrival, ListenWithOnlyRemote) {
  Rig r;
  Endpoint other{{{10, 0, 2, 16}}, 40000};
  ASSERT_TRUE(r.sock.listen(gateway_end, guest_end));
  TcpSegment seg{other, gateway_end, 1, 0, syn, 1000, {}, {}};
  EXPECT_FALSE(r.sock.accepts(seg));
  EXPECT_FALSE(r.deliver(seg));  // handed over all the same, it is dropped
  EXPECT_EQ(r.dropped, ListenForeignRemote);
  EXPECT_EQ(r.sock.state(), Listen);
  seg.src = guest_end;
  EXPECT_TRUE(r.sock.accepts(seg));
  seg.dst.port = 81;
  EXPECT_FALSE(r.sock.accepts(seg));
  // A reset in SYN-RECEIVED goes back to LISTEN with the filter kept.
  r.sock.abort();
  Rig s;
  ASSERT_TRUE(s.sock.listen(gateway_end, guest_end));
  s.deliver(s.peer.make(syn, 100, 0));
  ASSERT_EQ(s.sock.state(), SynReceived);
  s.dispatch();
  s.deliver(s.peer.make(rst, 101, 0));
  EXPECT_EQ(s.sock.state(), Listen);
  TcpSegment again{other, gateway_end, 1, 0, syn, 1000, {}, {}};
  EXPECT_FALSE(s.sock.accepts(again));
  again.src = guest_end;
  EXPECT_TRUE(s.sock.accepts(again));
}

TEST(TcpArrival, AcceptsFollowsTheDemultiplexingRules) {
  Rig r;
  bring_to(r, Established);
  TcpSegment exact{guest_end, gateway_end, 1, 0, ack_flag, 1000, {}, {}};
  EXPECT_TRUE(r.sock.accepts(exact));
  TcpSegment wrong_port = exact;
  wrong_port.src.port = 1;
  EXPECT_FALSE(r.sock.accepts(wrong_port));

  Rig l;
  ASSERT_TRUE(l.sock.listen(gateway_end));
  EXPECT_FALSE(l.sock.accepts(exact));  // ACK: only a bound socket
  TcpSegment bare_rst = exact;
  bare_rst.flags = rst;
  EXPECT_FALSE(l.sock.accepts(bare_rst));
  TcpSegment syn_seg = exact;
  syn_seg.flags = syn;
  EXPECT_TRUE(l.sock.accepts(syn_seg));
  syn_seg.dst.addr = Ipv4Addr{{10, 0, 2, 3}};
  EXPECT_FALSE(l.sock.accepts(syn_seg));

  Rig any;
  ASSERT_TRUE(any.sock.listen(Endpoint{{}, 80}));
  EXPECT_TRUE(any.sock.accepts(syn_seg));

  Rig closed;
  EXPECT_FALSE(closed.sock.accepts(syn_seg));
}

TEST(TcpArrival, SynSentAnswers) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::int64_t ack_offset;  // from our ISS
    bool reset_reply;
    std::optional<SegmentDrop> drop;
    TcpState next;
  };
  const Case cases[] = {
      {"SYN-ACK", syn | ack_flag, 1, false, taken, Established},
      {"SYN-ACK acking the ISS", syn | ack_flag, 0, true, SynSentBadAck, SynSent},
      {"SYN-ACK acking the future", syn | ack_flag, 2, true, SynSentBadAck, SynSent},
      {"reset with a good ACK", rst | ack_flag, 1, false, taken, Closed},
      {"reset with a bad ACK", rst | ack_flag, 5, false, SynSentBadAck, SynSent},
      {"reset without ACK", rst, 0, false, SynSentResetWithoutAck, SynSent},
      {"bare SYN (simultaneous open)", syn, 0, false, taken, SynReceived},
      {"bare ACK", ack_flag, 1, false, SynSentNoSyn, SynSent},
  };
  for (const Case& c : cases) {
    Rig r;
    bring_to(r, SynSent);
    auto ack = static_cast<std::uint32_t>(900 + c.ack_offset);
    std::optional<TcpOutSegment> reply =
        r.deliver(r.peer.make(c.flags, 7000, ack, {}, mss_1460_ws_7));
    EXPECT_EQ(reply.has_value(), c.reset_reply) << c.name;
    if (reply) {
      EXPECT_EQ(reply->flags, rst) << c.name;
      EXPECT_EQ(reply->seq, ack) << c.name;
    }
    EXPECT_EQ(r.dropped, c.drop) << c.name;
    EXPECT_EQ(r.sock.state(), c.next) << c.name;
    std::vector<Sent> out = r.dispatch();
    if (c.next == Established) {
      ASSERT_EQ(out.size(), 1u) << c.name;
      EXPECT_EQ(out[0].flags, ack_flag);
      EXPECT_EQ(out[0].seq, 901u);
      EXPECT_EQ(out[0].ack, 7001u);
    } else if (c.next == SynReceived) {
      ASSERT_EQ(out.size(), 1u) << c.name;
      EXPECT_EQ(out[0].flags, syn | ack_flag);
      EXPECT_EQ(out[0].seq, 900u);
    } else {
      EXPECT_TRUE(out.empty()) << c.name;
    }
  }
}

TEST(TcpArrival, SynReceivedAnswers) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::int64_t ack_offset;  // from our ISS
    bool reset_reply;
    std::optional<SegmentDrop> drop;
    TcpState next;
    std::size_t sent;
  };
  const Case cases[] = {
      {"handshake ACK", ack_flag, 1, false, taken, Established, 0},
      {"ACK of the ISS", ack_flag, 0, true, SynReceivedBadAck, SynReceived, 0},
      {"ACK of the future", ack_flag, 9, true, SynReceivedBadAck, SynReceived, 0},
      {"segment without ACK", 0, 0, false, NoAck, SynReceived, 0},
  };
  for (const Case& c : cases) {
    Rig r;
    bring_to(r, SynReceived);
    std::uint32_t iss = r.sock.tcb().iss.value;
    auto ack = static_cast<std::uint32_t>(iss + c.ack_offset);
    std::optional<TcpOutSegment> reply = r.deliver(r.peer.make(c.flags, r.peer.nxt, ack));
    EXPECT_EQ(reply.has_value(), c.reset_reply) << c.name;
    if (reply) {
      EXPECT_EQ(reply->flags, rst) << c.name;
      EXPECT_EQ(reply->seq, ack) << c.name;
    }
    EXPECT_EQ(r.dropped, c.drop) << c.name;
    EXPECT_EQ(r.sock.state(), c.next) << c.name;
    EXPECT_EQ(r.dispatch().size(), c.sent) << c.name;
  }
}

TEST(TcpArrival, RetransmittedSynGetsTheSynAckAgain) {
  Rig r;
  bring_to(r, SynReceived);
  std::uint32_t iss = r.sock.tcb().iss.value;
  r.deliver(r.peer.make(syn, r.peer.iss, 0, {}, mss_1460_ws_7));
  EXPECT_EQ(r.dropped, RepeatedSyn);
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, syn | ack_flag);
  EXPECT_EQ(out[0].seq, iss);
  EXPECT_EQ(out[0].ack, r.peer.iss + 1);
  EXPECT_EQ(r.sock.state(), SynReceived);
}

TEST(TcpArrival, DataAndFinInEstablished) {
  Rig r;
  bring_to(r, Established);
  r.deliver(r.peer.next(ack_flag, bytes_of("hello")));
  EXPECT_EQ(r.sock.recv_queue(), 5u);
  EXPECT_TRUE(r.dispatch().empty());  // held back as a delayed ACK
  r.deliver(r.peer.next(ack_flag | fin, bytes_of(" world")));
  EXPECT_EQ(r.sock.state(), CloseWait);
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].ack, r.peer.nxt);
  auto front = r.sock.recv_front(100);
  EXPECT_EQ(std::string(front.begin(), front.end()), "hello world");
}

TEST(TcpArrival, PeerResetKeepsReceivedBytesReadable) {
  Rig r;
  bring_to(r, Established);
  r.deliver(r.peer.next(ack_flag, bytes_of("abc")));
  r.deliver(r.peer.make(rst, r.peer.nxt, 0));
  EXPECT_EQ(r.sock.state(), Closed);
  EXPECT_EQ(r.sock.recv_queue(), 3u);
  EXPECT_TRUE(r.dispatch().empty());
}

// A CLOSED socket answers by the rule the interface uses for a segment no socket takes, which
// segment_demux_test pins byte for byte: what the guest gets, not RFC 9293's acknowledgement of
// every segment without ACK.
TEST(TcpArrival, ClosedSocketAnswersAsForNoSocket) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    std::uint32_t seq, ack;
    std::size_t payload;
    std::optional<std::uint8_t> reset_flags;  // nothing: no reply
    std::uint32_t reset_seq, reset_ack;
  };
  const Case cases[] = {
      {"SYN", syn, 1000, 0, 0, rst | ack_flag, 0, 1001},
      {"SYN with data", syn, 0xFFFFFFFE, 0, 5, rst | ack_flag, 0, 4},
      {"ACK", ack_flag, 5, 777, 0, rst, 777, 0},
      {"data with ACK", ack_flag | tcp_flags::psh, 5, 0x80000001, 100, rst, 0x80000001, 0},
      {"SYN-ACK", syn | ack_flag, 9, 12345, 0, rst, 12345, 0},
      {"FIN without ACK", fin, 5, 99, 0, rst, 0, 0},
      {"no flags", 0, 5, 99, 3, rst, 0, 0},
      {"reset", rst, 5, 0, 0, std::nullopt, 0, 0},
      {"reset with ACK", rst | ack_flag, 5, 99, 0, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    Rig r;
    std::optional<TcpOutSegment> reply =
        r.deliver(r.peer.make(c.flags, c.seq, c.ack, pattern(c.payload)));
    EXPECT_EQ(r.dropped, SocketClosed) << c.name;
    ASSERT_EQ(reply.has_value(), c.reset_flags.has_value()) << c.name;
    if (!reply) continue;
    EXPECT_EQ(reply->flags, *c.reset_flags) << c.name;
    EXPECT_EQ(reply->seq, c.reset_seq) << c.name;
    EXPECT_EQ(reply->ack, c.reset_ack) << c.name;
    EXPECT_EQ(reply->window, 0) << c.name;
    EXPECT_TRUE(reply->options.empty() && reply->payload_len() == 0) << c.name;
    EXPECT_EQ(reply->src, gateway_end) << c.name;
    EXPECT_EQ(reply->dst, guest_end) << c.name;
  }
}

// close() and abort() as the owner sees them, in every state.
TEST(TcpArrival, CloseAndAbortInEveryState) {
  struct Case {
    TcpState state;
    TcpState after_close;
    bool close_sends_fin;  // at the next dispatch
    bool abort_resets;
  };
  const Case cases[] = {
      {Closed, Closed, false, false},      {Listen, Closed, false, false},
      {SynSent, Closed, false, false},     {SynReceived, FinWait1, false, true},
      {Established, FinWait1, true, true}, {FinWait1, FinWait1, false, true},
      {FinWait2, FinWait2, false, true},   {CloseWait, LastAck, true, true},
      {Closing, Closing, false, true},     {LastAck, LastAck, false, true},
      {TimeWait, TimeWait, false, true},
  };
  for (const Case& c : cases) {
    Rig r;
    bring_to(r, c.state);
    r.sock.close();
    EXPECT_EQ(r.sock.state(), c.after_close) << to_string(c.state);
    std::vector<Sent> out = r.dispatch();
    EXPECT_EQ(!out.empty() && out.back().has(fin), c.close_sends_fin) << to_string(c.state);

    Rig a;
    bring_to(a, c.state);
    std::uint32_t rcv_nxt = a.sock.tcb().rcv_nxt.value;
    a.sock.abort();
    EXPECT_EQ(a.sock.state(), Closed) << to_string(c.state);
    EXPECT_EQ(a.sock.poll_at(a.now).has_value(), c.abort_resets) << to_string(c.state);
    out = a.dispatch();
    ASSERT_EQ(out.size(), c.abort_resets ? 1u : 0u) << to_string(c.state);
    if (c.abort_resets) {
      EXPECT_TRUE(out[0].has(rst));
      EXPECT_EQ(out[0].ack, rcv_nxt);
      EXPECT_EQ(out[0].dst, guest_end);
    }
    EXPECT_TRUE(a.dispatch().empty());
    EXPECT_FALSE(a.sock.poll_at(a.now));
  }
}

TEST(TcpArrival, CloseInSynReceivedSendsTheFinAfterTheHandshake) {
  Rig r;
  bring_to(r, SynReceived);
  r.sock.close();
  EXPECT_TRUE(r.dispatch().empty());
  r.deliver(r.peer.next(ack_flag));
  EXPECT_EQ(r.sock.state(), FinWait1);
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].flags, fin | ack_flag);
  r.ack_all(out);
  EXPECT_EQ(r.sock.state(), FinWait2);
  r.deliver(r.peer.next(ack_flag | fin));
  EXPECT_EQ(r.sock.state(), TimeWait);
  out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);  // the FIN is acknowledged in the same poll
  EXPECT_EQ(out[0].ack, r.peer.nxt);
}

TEST(TcpArrival, SendOnlyWhenTheConnectionCanCarryIt) {
  for (TcpState s : {Listen, SynSent, SynReceived, Established, FinWait1, CloseWait, LastAck}) {
    Rig r;
    bring_to(r, s);
    std::size_t n = r.sock.send(bytes_of("data"));
    bool expected = s == Established || s == CloseWait;
    EXPECT_EQ(n, expected ? 4u : 0u) << to_string(s);
  }
}

TEST(TcpArrival, TimeWaitEndsAfterItsPeriod) {
  Rig r;
  bring_to(r, TimeWait);
  std::optional<Instant> at = r.sock.poll_at(r.now);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, r.now + tcp_time_wait);
  r.now = *at;
  EXPECT_TRUE(r.dispatch().empty());
  EXPECT_EQ(r.sock.state(), Closed);
}

TEST(TcpArrival, LastAckClosesOnTheAckOfOurFin) {
  Rig r;
  bring_to(r, CloseWait);
  r.sock.close();
  std::vector<Sent> out = r.dispatch();
  ASSERT_EQ(out.size(), 1u);
  r.ack_all(out);
  EXPECT_EQ(r.sock.state(), Closed);
  EXPECT_TRUE(r.dispatch().empty());
  EXPECT_FALSE(r.sock.poll_at(r.now));
}

}  // namespace
}  // namespace tarnel::netstack::tcp_test
