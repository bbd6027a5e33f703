// Congestion control over the long run: a connection that never loses a segment moves gigabytes,
// and the congestion window must stay a usable number all the way. Time is virtual.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "tcp_test_peer.hpp"

namespace tarnel::netstack::tcp_test {
namespace {

// Keeps only where each data segment ends: a long drive sends millions of them.
class TallyEmitter final : public TcpEmitter {
 public:
  explicit TallyEmitter(std::uint32_t next_seq) : next_seq_(next_seq) {}

  EmitResult emit(const TcpOutSegment& s) override {
    const auto len = static_cast<std::uint32_t>(s.payload_len());
    if (len == 0) return EmitResult::Sent;
    if (s.seq != next_seq_) ++resent;
    next_seq_ = s.seq + len;
    ends.push_back(next_seq_);
    return EmitResult::Sent;
  }

  std::deque<std::uint32_t> ends;  // of the segments the peer has yet to acknowledge
  std::uint64_t resent = 0;        // data segments that did not start where the last one ended

 private:
  std::uint32_t next_seq_;
};

struct DriveResult {
  std::uint64_t acks = 0;
  std::uint32_t max_cwnd = 0;
  std::optional<std::uint64_t> first_short_flight;  // the ACK after which less than a full window
                                                    // (less one segment) was in flight
  std::uint64_t resent = 0;
};

// A peer on a clean link that acknowledges every segment on its own, while the owner keeps the
// send ring full. From `warm_up` ACKs on, every ACK must let the socket fill `full_window` again.
DriveResult drive(Rig& r, std::uint64_t acks, std::uint64_t warm_up, std::uint32_t full_window) {
  static const std::vector<std::uint8_t> filler = pattern(65536);
  auto refill = [&] {
    while (std::size_t room = r.sock.send_room()) {
      r.sock.send(std::span(filler).first(std::min(room, filler.size())));
    }
  };
  TallyEmitter tally(r.sock.tcb().snd_nxt.value);
  refill();
  r.sock.dispatch(r.now, tally);
  DriveResult out;
  for (; out.acks < acks && !tally.ends.empty(); ++out.acks) {
    r.now += 10;
    r.deliver(r.peer.make(ack_flag, r.peer.nxt, tally.ends.front()));
    tally.ends.pop_front();
    refill();
    r.sock.dispatch(r.now, tally);
    out.max_cwnd = std::max(out.max_cwnd, r.sock.congestion().cwnd());
    const Tcb& tcb = r.sock.tcb();
    if (out.acks >= warm_up && !out.first_short_flight &&
        tcb.snd_nxt.distance_from(tcb.snd_una) + tcb.snd_mss <= full_window) {
      out.first_short_flight = out.acks;
    }
  }
  out.resent = tally.resent;
  return out;
}

// Slow start never ends on a link without loss; one ACK of a full segment adds a segment to
// cwnd, so a count without bound would wrap after 2^32 / 1460 ACKs (about 2.94 million) and
// leave a full send ring in flight behind a window of less than one segment.
TEST(TcpCongestion, CleanLinkKeepsFullWindowsPastFourGigabytes) {
  constexpr std::size_t tx = 262'144;
  Rig r(65'536, tx);
  r.open_passive(mss_1460_ws_7);  // the peer's window: 65,535 << 7, far beyond the send ring
  constexpr std::uint64_t acks = 3'000'000;
  const DriveResult d = drive(r, acks, 1'000, tx);
  EXPECT_EQ(d.acks, acks) << "the socket stopped sending";
  EXPECT_FALSE(d.first_short_flight) << "flight fell short after ACK " << *d.first_short_flight;
  EXPECT_LE(d.max_cwnd, tx);
  EXPECT_EQ(d.resent, 0u);
  EXPECT_EQ(r.sock.state(), TcpState::Established);
}

// The window never grows beyond what the socket could ever have in flight: the send ring, or the
// largest window the peer can announce at its scale, whichever is smaller.
TEST(TcpCongestion, WindowStopsAtWhatTheConnectionCanUse) {
  struct Case {
    const char* name;
    std::size_t tx;
    std::vector<std::uint8_t> syn_options;
    std::uint32_t bound;
  };
  const Case cases[] = {
      {"send ring smaller than the peer's window", 262'144, mss_1460_ws_7, 262'144},
      {"peer without window scaling", 262'144, mss_1460_only, 65'535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(65'536, c.tx);
    r.open_passive(c.syn_options);
    const DriveResult d = drive(r, 5'000, 1'000, c.bound);
    EXPECT_EQ(d.acks, 5'000u);
    EXPECT_FALSE(d.first_short_flight);
    EXPECT_EQ(d.max_cwnd, c.bound);
  }
}

// Whatever stream of events keeps a window growing, it ends at the limit and stays there: slow
// start, avoidance (also with ACKs larger than the window), and the inflation by duplicates in
// recovery, each for more events than a 32-bit count of segments could take.
TEST(Congestion, GrowsToItsLimitAndNoFurther) {
  constexpr std::uint32_t mss = 1460;
  constexpr std::uint64_t events = 3'000'000;
  using Step = std::function<void(Congestion&, SeqNum&)>;
  auto new_ack = [](std::uint32_t acked) -> Step {
    return [acked](Congestion& cc, SeqNum& ack) {
      ack += acked;
      cc.on_new_ack(ack, acked);
    };
  };
  const Step nothing = [](Congestion&, SeqNum&) {};
  const Step after_timeout = [](Congestion& cc, SeqNum&) { cc.on_timeout(4 * mss, SeqNum{0}); };
  const Step duplicate = [](Congestion& cc, SeqNum&) {
    cc.on_dup_ack(SeqNum{0}, SeqNum{100 * mss}, 100 * mss);
  };
  const Step into_recovery = [&](Congestion& cc, SeqNum& ack) {
    for (std::uint32_t i = 0; i < tcp_dup_ack_threshold; ++i) duplicate(cc, ack);
    EXPECT_TRUE(cc.in_recovery());
  };
  const std::uint32_t ring = tcp_cwnd_limit(262'144, 7);
  struct Case {
    const char* name;
    std::uint32_t limit;
    Step start, event;
  };
  const Case cases[] = {
      {"slow start, send ring", ring, nothing, new_ack(mss)},
      {"slow start, largest peer window", tcp_max_peer_window, nothing, new_ack(mss)},
      {"avoidance", ring, after_timeout, new_ack(mss)},
      {"avoidance, ACKs of a gigabyte", tcp_max_peer_window, after_timeout, new_ack(1u << 30)},
      {"duplicates in recovery, send ring", ring, into_recovery, duplicate},
      {"duplicates in recovery, largest peer window", tcp_max_peer_window, into_recovery,
       duplicate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Congestion cc;
    cc.reset(mss, c.limit);
    SeqNum ack{0};
    c.start(cc, ack);
    std::uint32_t max_cwnd = 0;
    std::uint64_t over = 0;
    for (std::uint64_t i = 0; i < events; ++i) {
      c.event(cc, ack);
      max_cwnd = std::max(max_cwnd, cc.cwnd());
      over += cc.cwnd() > c.limit || cc.send_window() > c.limit + 2 * mss;
    }
    EXPECT_EQ(over, 0u);
    EXPECT_EQ(max_cwnd, c.limit);
    EXPECT_EQ(cc.cwnd(), c.limit);
  }
}

}  // namespace
}  // namespace tarnel::netstack::tcp_test
