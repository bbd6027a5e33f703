// Segment arrival, in the order of checks of RFC 9293 3.10.7: first by state (CLOSED, LISTEN,
// SYN-SENT), then for the synchronized states: sequence number, RST, SYN, ACK, text, FIN.
// Each check returns an Arrival: on to the next check, or done with the segment, taken or
// dropped under a SegmentDrop. Replies other than resets and the ACKs of segments around a hole
// are not built here: the checks only mark what is due (an ACK now, a delayed ACK, a SYN-ACK
// again) and dispatch sends it in the same poll.
#include <algorithm>

#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {
namespace {

std::uint32_t segment_len(const TcpSegment& seg) {
  std::uint32_t len = static_cast<std::uint32_t>(seg.payload.size());
  if (seg.has(tcp_flags::syn)) ++len;
  if (seg.has(tcp_flags::fin)) ++len;
  return len;
}

bool receives_text(TcpState state) {
  return state == TcpState::Established || state == TcpState::FinWait1 ||
         state == TcpState::FinWait2;
}

}  // namespace

std::optional<TcpOutSegment> TcpSocket::process(Instant now, const TcpSegment& segment, Rng& rng) {
  wake();
  Arrival arrival;
  switch (state_) {
    case TcpState::Closed:
      arrival = on_closed(segment);
      break;
    case TcpState::Listen:
      arrival = on_listen(segment, rng);
      break;
    case TcpState::SynSent:
      arrival = on_syn_sent(now, segment);
      break;
    default:
      arrival = on_synchronized(now, segment);
      break;
  }
  if (arrival.drop) drops_.count(*arrival.drop);
  return arrival.reply;
}

// RFC 9293 3.10.7.1 (CLOSED), in this gateway's form: see socket.hpp.
std::optional<TcpOutSegment> tcp_reset_for(const TcpSegment& segment) {
  if (segment.has(tcp_flags::rst)) return std::nullopt;
  TcpOutSegment reset;
  reset.src = segment.dst;
  reset.dst = segment.src;
  reset.flags = tcp_flags::rst;
  if (segment.has(tcp_flags::ack)) {
    reset.seq = segment.ack;
  } else if (segment.has(tcp_flags::syn)) {
    reset.flags |= tcp_flags::ack;
    reset.ack = segment.seq + 1 + static_cast<std::uint32_t>(segment.payload.size());
  }
  return reset;
}

// accepts() refuses every segment in CLOSED: one handed over without it gets what the interface
// sends when no socket takes a segment.
TcpSocket::Arrival TcpSocket::on_closed(const TcpSegment& seg) {
  return Arrival::dropped(SegmentDrop::SocketClosed, tcp_reset_for(seg));
}

// Only a SYN without ACK opens. The interface hands a listener no ACK, no RST and no SYN from a
// remote it does not listen for; they are checked for the callers that skip accepts().
TcpSocket::Arrival TcpSocket::on_listen(const TcpSegment& seg, Rng& rng) {
  if (seg.has(tcp_flags::ack)) {
    return Arrival::dropped(SegmentDrop::ListenNotSyn, tcp_reset_for(seg));
  }
  if (seg.has(tcp_flags::rst) || !seg.has(tcp_flags::syn)) {
    return Arrival::dropped(SegmentDrop::ListenNotSyn);
  }
  if (only_remote_ && *only_remote_ != seg.src) {
    return Arrival::dropped(SegmentDrop::ListenForeignRemote);
  }
  local_ = seg.dst;
  remote_ = seg.src;
  tcb_ = Tcb{};
  tcb_.irs = SeqNum{seg.seq};
  tcb_.rcv_nxt = tcb_.irs + 1;
  tcb_.rcv_adv = tcb_.rcv_nxt;  // no window until the SYN-ACK announces one
  tcb_.iss = SeqNum{rng.next_u32()};
  tcb_.snd_una = tcb_.snd_nxt = tcb_.snd_max = tcb_.iss;
  tx_seq_ = tcb_.iss + 1;
  take_syn_options(seg);
  tcb_.snd_wnd = tcb_.max_snd_wnd = seg.window;  // a SYN's window is never scaled (RFC 7323 2.2)
  tcb_.snd_wl1 = tcb_.irs;
  tcb_.snd_wl2 = tcb_.iss;
  cc_.reset(tcb_.snd_mss, tcp_cwnd_limit(tx_.capacity(), tcb_.snd_scale));
  passive_ = true;
  state_ = TcpState::SynReceived;
  // Data on a SYN is not taken; the peer sends it again after the handshake.
  return Arrival::taken();
}

void TcpSocket::take_syn_options(const TcpSegment& seg) {
  TcpSynOptions opts = parse_tcp_syn_options(seg.options);
  std::uint16_t peer_mss = opts.mss.value_or(tcp_default_mss);
  tcb_.snd_mss = std::max<std::uint16_t>(1, std::min(tcp_announced_mss, peer_mss));
  tcb_.window_scaling = opts.window_scale.has_value();
  tcb_.snd_scale = tcb_.window_scaling ? std::min(*opts.window_scale, tcp_max_window_scale) : 0;
  tcb_.rcv_scale = tcb_.window_scaling ? tcp_announced_window_scale : 0;
  // Only as the passive side: our own SYN offers no SACK, so an active open never uses it.
  tcb_.sack_permitted = state_ == TcpState::Listen && opts.sack_permitted;
}

TcpSocket::Arrival TcpSocket::on_syn_sent(Instant now, const TcpSegment& seg) {
  SeqNum ack{seg.ack};
  bool ack_ok = false;
  if (seg.has(tcp_flags::ack)) {
    if (ack <= tcb_.iss || ack > tcb_.snd_max) {
      return Arrival::dropped(SegmentDrop::SynSentBadAck, tcp_reset_for(seg));
    }
    ack_ok = true;
  }
  if (seg.has(tcp_flags::rst)) {
    if (!ack_ok) return Arrival::dropped(SegmentDrop::SynSentResetWithoutAck);
    to_closed();  // connection refused
    return Arrival::taken();
  }
  if (!seg.has(tcp_flags::syn)) return Arrival::dropped(SegmentDrop::SynSentNoSyn);
  tcb_.irs = SeqNum{seg.seq};
  tcb_.rcv_nxt = tcb_.irs + 1;
  tcb_.rcv_adv =
      tcb_.rcv_nxt + static_cast<std::uint32_t>(std::min<std::size_t>(
                         rx_.free_space(), tcp_max_window_field));  // as our SYN announced
  take_syn_options(seg);
  tcb_.snd_wnd = tcb_.max_snd_wnd = seg.window;
  tcb_.snd_wl1 = tcb_.irs;
  tcb_.snd_wl2 = ack;
  cc_.reset(tcb_.snd_mss, tcp_cwnd_limit(tx_.capacity(), tcb_.snd_scale));
  if (!ack_ok) {
    // Simultaneous open: answer with SYN-ACK from the same initial sequence number.
    state_ = TcpState::SynReceived;
    tcb_.snd_nxt = tcb_.iss;
    return Arrival::taken();
  }
  take_new_ack(now, ack);
  state_ = TcpState::Established;
  ack_now_ = true;
  schedule_keep_alive(now);
  return Arrival::taken();
}

TcpSocket::Arrival TcpSocket::on_synchronized(Instant now, const TcpSegment& seg) {
  if (seg.has(tcp_flags::rst)) return on_rst(seg);
  if (state_ == TcpState::SynReceived && seg.has(tcp_flags::syn) && !seg.has(tcp_flags::ack) &&
      SeqNum{seg.seq} == tcb_.irs) {
    tcb_.snd_nxt = tcb_.iss;  // the peer missed our SYN-ACK: send it again
    return Arrival::dropped(SegmentDrop::RepeatedSyn);
  }
  if (state_ == TcpState::TimeWait) {
    // Whatever still comes is the peer sending again what we acknowledged; acknowledge once
    // more and wait the whole period again (RFC 9293 3.10.7.4, TIME-WAIT).
    ack_now_ = true;
    enter_time_wait(now);
    return Arrival::dropped(SegmentDrop::InTimeWait);
  }
  if (!segment_acceptable(seg)) {
    ack_now_ = true;  // RFC 9293 3.10.7.4 first: acknowledge and drop
    // Data sent again that we already hold: its own duplicate ACK, at once.
    if (tcb_.syn_acked && !seg.payload.empty()) {
      return Arrival::dropped(SegmentDrop::OutOfWindow, immediate_ack(now));
    }
    return Arrival::dropped(SegmentDrop::OutOfWindow);
  }
  if (seg.has(tcp_flags::syn)) {
    ack_now_ = true;  // challenge ACK (RFC 5961 4.2)
    return Arrival::dropped(SegmentDrop::SynInWindow);
  }
  if (!seg.has(tcp_flags::ack)) return Arrival::dropped(SegmentDrop::NoAck);
  Arrival acked = on_ack(now, seg);
  if (!acked.go_on) return acked;
  bool own_ack = on_text(now, seg);
  schedule_keep_alive(now);
  return Arrival::taken(own_ack ? std::optional(immediate_ack(now)) : std::nullopt);
}

// The ACK of an out-of-order, gap-filling or duplicate segment leaves through that segment's own
// frame, before the next frame of the same poll is read: the peer counts one duplicate ACK per
// segment beyond a hole (RFC 5681 4.2), and three of them start its fast retransmit. Merging
// them into one ACK per poll would leave it only the timeout.
TcpOutSegment TcpSocket::immediate_ack(Instant now) {
  OutPlan plan{OutKind::Ack, tcb_.snd_max, 0, tcp_flags::ack};
  std::uint16_t window = wire_window();
  TcpOutSegment out = build(plan, window);
  commit(now, plan, window);
  return out;
}

// RFC 9293 3.10.7.4, the acceptability table; a closed window still lets an empty segment (or
// the front of a probe) at exactly rcv_nxt through, so that its ACK is taken.
bool TcpSocket::segment_acceptable(const TcpSegment& seg) const {
  SeqNum seq{seg.seq};
  std::uint32_t len = segment_len(seg);
  std::uint32_t wnd = tcb_.rcv_adv.distance_from(tcb_.rcv_nxt);
  if (wnd == 0) return seq == tcb_.rcv_nxt;
  if (len == 0) return seq.in_window(tcb_.rcv_nxt, wnd);
  return seq.in_window(tcb_.rcv_nxt, wnd) || (seq + (len - 1)).in_window(tcb_.rcv_nxt, wnd);
}

// RFC 5961 3.2: only a reset at exactly rcv_nxt ends the connection; one elsewhere in the window
// gets a challenge ACK, so that a blind attacker must hit the one right number.
TcpSocket::Arrival TcpSocket::on_rst(const TcpSegment& seg) {
  SeqNum seq{seg.seq};
  if (seq == tcb_.rcv_nxt) {
    if (state_ == TcpState::SynReceived && passive_) {
      back_to_listen();
    } else {
      to_closed();
    }
    return Arrival::taken();
  }
  std::uint32_t wnd = tcb_.rcv_adv.distance_from(tcb_.rcv_nxt);
  if (!seq.in_window(tcb_.rcv_nxt, wnd)) return Arrival::dropped(SegmentDrop::ResetOutOfWindow);
  ack_now_ = true;
  return Arrival::dropped(SegmentDrop::ResetNotExact);
}

// RFC 9293 3.10.7.4 fifth. Goes on to the text unless the segment was dropped or closed the
// connection.
TcpSocket::Arrival TcpSocket::on_ack(Instant now, const TcpSegment& seg) {
  SeqNum ack{seg.ack};
  if (!tcb_.syn_acked) {
    if (!(tcb_.snd_una < ack && ack <= tcb_.snd_max)) {
      return Arrival::dropped(SegmentDrop::SynReceivedBadAck, tcp_reset_for(seg));
    }
    if (state_ == TcpState::SynReceived) state_ = TcpState::Established;
    tcb_.snd_wnd = static_cast<std::uint32_t>(seg.window) << tcb_.snd_scale;
    tcb_.max_snd_wnd = std::max(tcb_.max_snd_wnd, tcb_.snd_wnd);
    tcb_.snd_wl1 = SeqNum{seg.seq};
    tcb_.snd_wl2 = ack;
  }
  if (ack > tcb_.snd_max) {
    ack_now_ = true;  // acknowledges something never sent
    return Arrival::dropped(SegmentDrop::AckBeyondSent);
  }
  if (ack < tcb_.snd_una - std::max<std::uint32_t>(tcb_.max_snd_wnd, tcp_max_window_field)) {
    ack_now_ = true;  // far too old to be real: challenge ACK (RFC 5961 5.2)
    return Arrival::dropped(SegmentDrop::AckTooOld);
  }
  take_ack(now, seg);
  if (!our_fin_acked()) return Arrival::next_check();
  switch (state_) {
    case TcpState::FinWait1:
      state_ = TcpState::FinWait2;
      break;
    case TcpState::Closing:
      enter_time_wait(now);
      break;
    case TcpState::LastAck:
      to_closed();
      return Arrival::taken();
    default:
      break;
  }
  return Arrival::next_check();
}

void TcpSocket::take_ack(Instant now, const TcpSegment& seg) {
  SeqNum ack{seg.ack};
  std::uint32_t window = static_cast<std::uint32_t>(seg.window) << tcb_.snd_scale;
  if (ack > tcb_.snd_una) {
    take_new_ack(now, ack);
  } else if (ack == tcb_.snd_una && seg.payload.empty() &&
             (window == tcb_.snd_wnd || carries_sack(seg)) && !seg.has(tcp_flags::syn) &&
             !seg.has(tcp_flags::fin) && outstanding() > 0) {
    // A duplicate ACK (RFC 5681 2): the peer got a segment beyond a hole. A peer that sends
    // SACK blocks (Linux) lets its window grow in its duplicates; the blocks say what the
    // unchanged window would (RFC 6675 2, DupAck).
    if (cc_.on_dup_ack(ack, tcb_.snd_max, outstanding())) {
      retransmit_una_ = true;
      rtt_seq_.reset();
      timers_.tail_probe.reset();  // recovery has begun: no probe needed
    } else if (resend_lost_once_more(seg)) {
      retransmit_una_ = true;
    }
  }
  update_send_window(seg);
  update_persist(now);
}

// A resend of the oldest segment can itself be lost, and NewReno alone only finds out by the
// timeout. When the peer reports (SACK) data that we sent after the resend, while the resend
// has still not arrived, it was lost (on a link that keeps order; RFC 8985's reasoning): send
// it once more.
bool TcpSocket::resend_lost_once_more(const TcpSegment& seg) {
  if (!cc_.in_recovery() || !resent_una_below_ || !carries_sack(seg)) return false;
  std::optional<std::uint32_t> edge = tcp_sack_highest_edge(seg.options);
  if (!edge || !(SeqNum{*edge} > *resent_una_below_)) return false;
  resent_una_below_.reset();
  return true;
}

bool TcpSocket::carries_sack(const TcpSegment& seg) const {
  return tcb_.sack_permitted && !seg.options.empty() && tcp_options_have_sack(seg.options);
}

void TcpSocket::take_new_ack(Instant now, SeqNum ack) {
  std::uint32_t acked = ack.distance_from(tcb_.snd_una);
  tcb_.syn_acked = true;
  SeqNum data_acked_to = seq_min(ack, data_end());
  if (data_acked_to > tx_seq_) {
    std::uint32_t n = data_acked_to.distance_from(tx_seq_);
    tx_.consume(n);
    tx_seq_ += n;
  }
  tcb_.snd_una = ack;
  if (tcb_.snd_nxt < ack) tcb_.snd_nxt = ack;
  if (rtt_seq_ && ack >= *rtt_seq_) {
    rtt_.sample(now - rtt_start_);
    rtt_seq_.reset();
  }
  // Progress: the peer is there, so the back-off goes. (Karn still holds for samples: a segment
  // sent twice gives none.) Without this a connection that only ever retransmits, as one
  // finishing under heavy loss does, would wait longer and longer though every ACK gets through.
  retransmissions_ = 0;
  rtt_.reset_back_off();
  if (cc_.on_new_ack(ack, acked)) {
    retransmit_una_ = true;  // NewReno partial ACK: the next hole goes at once
    rtt_seq_.reset();
  }
  if (outstanding() == 0) {
    timers_.retransmit.reset();
  } else {
    timers_.retransmit = now + rtt_.rto();  // RFC 6298 5.3
  }
  tail_probe_sent_ = false;
  arm_tail_probe(now);
}

// RFC 9293 3.10.7.4: take the window only from a segment newer than the one it last came from.
void TcpSocket::update_send_window(const TcpSegment& seg) {
  SeqNum seq{seg.seq};
  SeqNum ack{seg.ack};
  if (tcb_.snd_wl1 < seq || (tcb_.snd_wl1 == seq && tcb_.snd_wl2 <= ack)) {
    tcb_.snd_wnd = static_cast<std::uint32_t>(seg.window) << tcb_.snd_scale;
    tcb_.max_snd_wnd = std::max(tcb_.max_snd_wnd, tcb_.snd_wnd);
    tcb_.snd_wl1 = seq;
    tcb_.snd_wl2 = ack;
  }
}

// RFC 9293 3.10.7.4 seventh and eighth: trim the segment to what is new and inside the window,
// then store it. True when the segment is to get its own ACK at once.
bool TcpSocket::on_text(Instant now, const TcpSegment& seg) {
  bool fin = seg.has(tcp_flags::fin);
  if (!receives_text(state_)) return false;
  SeqNum seq{seg.seq};
  std::span<const std::uint8_t> payload = seg.payload;
  if (seq < tcb_.rcv_nxt) {
    std::size_t skip = tcb_.rcv_nxt.distance_from(seq);
    if (skip > payload.size()) fin = false;  // the FIN too is old
    payload = payload.subspan(std::min(skip, payload.size()));
    seq = tcb_.rcv_nxt;
  }
  std::size_t offset = seq.distance_from(tcb_.rcv_nxt);
  std::size_t limit =
      std::min<std::size_t>(tcb_.rcv_adv.distance_from(tcb_.rcv_nxt), rx_.free_space());
  if (offset + payload.size() > limit) {
    payload = payload.first(offset >= limit ? 0 : limit - offset);
    fin = false;      // it lies past the end of what we keep
    ack_now_ = true;  // and the peer should learn our window at once
  }
  // Nothing new: a segment that carried bytes gets its own ACK, to tell the peer where we are.
  if (payload.empty() && !fin) return !seg.payload.empty();
  return store_text(now, seq, payload, fin);
}

bool TcpSocket::store_text(Instant now, SeqNum seq, std::span<const std::uint8_t> payload,
                           bool fin) {
  std::size_t offset = seq.distance_from(tcb_.rcv_nxt);
  rx_.write_at(offset, payload);
  auto len = static_cast<std::uint32_t>(payload.size());
  if (offset > 0) {
    reassembly_.add(seq, seq + len);
    if (fin) tcb_.fin_seq = seq + len;
    return true;  // out of order: a duplicate ACK at once (RFC 5681 4.2)
  }
  rx_.commit(len);
  tcb_.rcv_nxt += len;
  // A hole filled, or part of it: the peer learns at once (RFC 5681 4.2).
  bool filled = !reassembly_.empty();
  if (filled) {
    SeqNum joined = reassembly_.advance(tcb_.rcv_nxt);
    rx_.commit(joined.distance_from(tcb_.rcv_nxt));
    tcb_.rcv_nxt = joined;
  }
  if (fin || (tcb_.fin_seq && *tcb_.fin_seq == tcb_.rcv_nxt)) {
    on_fin(now);
    return filled;
  }
  if (len >= tcb_.snd_mss && ++unacked_segments_ >= 2) ack_now_ = true;
  if (!ack_now_ && !timers_.delayed_ack) timers_.delayed_ack = now + tcp_delayed_ack;
  return filled;
}

void TcpSocket::on_fin(Instant now) {
  tcb_.rcv_nxt += 1;
  tcb_.fin_seq.reset();
  ack_now_ = true;  // at once: the owner may drop the socket before a delayed ACK would leave
  timers_.delayed_ack.reset();
  switch (state_) {
    case TcpState::SynReceived:
    case TcpState::Established:
      state_ = TcpState::CloseWait;
      break;
    case TcpState::FinWait1:
      if (our_fin_acked()) {
        enter_time_wait(now);
      } else {
        state_ = TcpState::Closing;
      }
      break;
    case TcpState::FinWait2:
      enter_time_wait(now);
      break;
    default:
      break;
  }
}

void TcpSocket::enter_time_wait(Instant now) {
  state_ = TcpState::TimeWait;
  timers_.retransmit.reset();
  timers_.persist.reset();
  timers_.keep_alive.reset();
  timers_.delayed_ack.reset();
  timers_.time_wait = now + tcp_time_wait;
}

}  // namespace tarnel::netstack
