// Segment production. next_segment() looks at the socket and names the one segment due now, in a
// fixed order: a pending reset, our SYN, a fast retransmission, a window probe, new data (and the
// FIN after it), a bare ACK or window update, a keep-alive probe. dispatch() builds it from the
// socket's own storage, hands it to the emitter and only then commits its effects, so that a
// segment refused for want of a route is simply produced again later.
#include <algorithm>

#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {
namespace {

constexpr int max_segments_per_dispatch = 1 << 16;

bool sends_data(TcpState state) {
  return state == TcpState::Established || state == TcpState::CloseWait ||
         state == TcpState::FinWait1 || state == TcpState::Closing || state == TcpState::LastAck;
}

bool takes_window_updates(TcpState state) {
  return state == TcpState::Established || state == TcpState::FinWait1 ||
         state == TcpState::FinWait2;
}

}  // namespace

bool TcpSocket::dispatch(Instant now, TcpEmitter& emitter) {
  fire_timers(now);
  bool sent = false;
  for (int i = 0; i < max_segments_per_dispatch; ++i) {
    std::optional<OutPlan> plan = next_segment();
    if (!plan) break;
    std::uint16_t window = wire_window();
    if (emitter.emit(build(*plan, window)) == EmitResult::NoRoute) return sent;
    commit(now, *plan, window);
    sent = true;
  }
  update_persist(now);
  return sent;
}

std::optional<Instant> TcpSocket::poll_at(Instant now) const {
  if (next_segment() || persist_wanted()) return now;
  std::optional<Instant> next = timers_.earliest();
  if (next && *next < now) return now;
  return next;
}

std::optional<TcpSocket::OutPlan> TcpSocket::next_segment() const {
  if (reset_) return OutPlan{OutKind::Reset, reset_->seq, 0, tcp_flags::rst | tcp_flags::ack};
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return std::nullopt;
  if (!tcb_.syn_acked) {
    std::uint8_t syn_flags = tcp_flags::syn;
    if (state_ != TcpState::SynSent) syn_flags |= tcp_flags::ack;
    if (tcb_.snd_nxt == tcb_.iss) return OutPlan{OutKind::Syn, tcb_.iss, 0, syn_flags};
    if (ack_now_ && state_ != TcpState::SynSent) {
      return OutPlan{OutKind::Ack, tcb_.snd_nxt, 0, tcp_flags::ack};
    }
    return std::nullopt;
  }
  if (retransmit_una_ && sends_data(state_) && outstanding() > 0) {
    SeqNum end = seq_min(tcb_.snd_max, data_end());
    std::uint32_t len = end > tcb_.snd_una ? end.distance_from(tcb_.snd_una) : 0;
    len = std::min<std::uint32_t>(len, tcb_.snd_mss);
    std::uint8_t flags = tcp_flags::ack;
    if (tcb_.fin_queued && tcb_.snd_una + len == data_end() && tcb_.snd_max > data_end()) {
      flags |= tcp_flags::fin;
    }
    return OutPlan{OutKind::Retransmit, tcb_.snd_una, len, flags};
  }
  if (tail_probe_due_ && sends_data(state_)) {
    if (std::optional<OutPlan> probe = tail_probe()) return probe;
  }
  if (window_probe_due_ && sends_data(state_)) {
    std::uint32_t len = data_end() > tcb_.snd_una ? 1 : 0;
    return OutPlan{OutKind::WindowProbe, tcb_.snd_una, len, tcp_flags::ack};
  }
  if (std::optional<OutPlan> data = next_data()) return data;
  if (ack_now_ || window_update_due()) {
    // snd_max, not snd_nxt: while going back over lost data, a bare ACK must still carry a
    // sequence number the peer finds acceptable, or it would be dropped with its news.
    return OutPlan{OutKind::Ack, tcb_.snd_max, 0, tcp_flags::ack};
  }
  if (keep_alive_due_) return OutPlan{OutKind::KeepAlive, tcb_.snd_una - 1, 0, tcp_flags::ack};
  return std::nullopt;
}

// New data within the send and congestion windows, with sender-side silly window avoidance and
// Nagle (RFC 9293 3.8.6.2.1); the FIN rides on the segment that carries the last byte.
std::optional<TcpSocket::OutPlan> TcpSocket::next_data() const {
  if (!sends_data(state_)) return std::nullopt;
  std::uint32_t unsent = unsent_data();
  std::uint32_t window = std::min(tcb_.snd_wnd, cc_.send_window());
  std::uint32_t in_flight = flight();
  std::uint32_t usable = window > in_flight ? window - in_flight : 0;
  std::uint32_t len = std::min({unsent, usable, static_cast<std::uint32_t>(tcb_.snd_mss)});
  bool fin = tcb_.fin_queued && tcb_.snd_nxt + len == data_end();
  if (len == 0 && !fin) return std::nullopt;
  if (len > 0 && len < tcb_.snd_mss) {
    bool all_of_it = len == unsent;
    bool nothing_in_flight = in_flight == 0;
    bool half_window = tcb_.max_snd_wnd > 0 && len >= tcb_.max_snd_wnd / 2;
    if (all_of_it ? (nagle_ && !nothing_in_flight) : !(half_window || nothing_in_flight)) {
      return std::nullopt;
    }
  }
  std::uint8_t flags = tcp_flags::ack;
  if (len > 0 && len == unsent) flags |= tcp_flags::psh;
  if (fin) flags |= tcp_flags::fin;
  return OutPlan{OutKind::Data, tcb_.snd_nxt, len, flags};
}

// The last segment of the flight, again; nothing when only a FIN is out.
std::optional<TcpSocket::OutPlan> TcpSocket::tail_probe() const {
  if (outstanding() == 0) return std::nullopt;
  SeqNum last = seq_min(tcb_.snd_max, data_end());
  if (!(last > tcb_.snd_una)) return std::nullopt;
  std::uint32_t len = std::min<std::uint32_t>(last.distance_from(tcb_.snd_una), tcb_.snd_mss);
  std::uint8_t flags = tcp_flags::ack;
  if (tcb_.fin_queued && last == data_end() && tcb_.snd_max > data_end()) flags |= tcp_flags::fin;
  return OutPlan{OutKind::TailProbe, last - len, len, flags};
}

TcpOutSegment TcpSocket::build(const OutPlan& plan, std::uint16_t wire_window) {
  TcpOutSegment out;
  if (plan.kind == OutKind::Reset) {
    out.src = reset_->local;
    out.dst = reset_->remote;
    out.seq = reset_->seq.value;
    out.ack = reset_->ack.value;
    out.flags = plan.flags;
    return out;
  }
  out.src = local_;
  out.dst = remote_;
  out.seq = plan.seq.value;
  out.flags = plan.flags;
  if ((plan.flags & tcp_flags::ack) != 0) out.ack = tcb_.rcv_nxt.value;
  out.window = wire_window;
  if (plan.kind == OutKind::Syn) {
    std::optional<std::uint8_t> scale;
    if (state_ == TcpState::SynSent || tcb_.window_scaling) scale = tcp_announced_window_scale;
    bool sack = state_ != TcpState::SynSent && tcb_.sack_permitted;
    std::size_t n = encode_tcp_syn_options(
        std::span<std::uint8_t>(options_buf_).first<tcp_max_syn_options_len>(), tcp_announced_mss,
        scale, sack);
    out.options = std::span<const std::uint8_t>(options_buf_).first(n);
  } else if (plan.len == 0 && tcb_.sack_permitted && !reassembly_.empty() &&
             (plan.flags & tcp_flags::ack) != 0) {
    // The blocks ride on bare ACKs only, so that a full-sized segment never outgrows the MTU.
    std::array<TcpSackBlock, tcp_max_sack_blocks> blocks{};
    std::size_t count = reassembly_.sack_blocks(blocks);
    std::size_t n =
        encode_tcp_sack_option(options_buf_, std::span<const TcpSackBlock>(blocks).first(count));
    out.options = std::span<const std::uint8_t>(options_buf_).first(n);
  }
  if (plan.len > 0) {
    auto [head, tail] = tx_.read_at(plan.seq.distance_from(tx_seq_), plan.len);
    out.payload_head = head;
    out.payload_tail = tail;
  }
  return out;
}

void TcpSocket::commit(Instant now, const OutPlan& plan, std::uint16_t wire_window) {
  if (plan.kind == OutKind::Reset) {
    reset_.reset();
    return;
  }
  SeqNum end = plan.seq + plan.len;
  if ((plan.flags & (tcp_flags::syn | tcp_flags::fin)) != 0) end += 1;
  bool retransmission = plan.seq < tcb_.snd_max;
  switch (plan.kind) {
    case OutKind::Syn:
    case OutKind::Data:
      tcb_.snd_nxt = end;
      if (retransmission) {
        rtt_seq_.reset();  // Karn: no sample from a segment sent twice
      } else if (end > plan.seq && !rtt_seq_) {
        rtt_seq_ = end;
        rtt_start_ = now;
      }
      break;
    case OutKind::Retransmit:
      retransmit_una_ = false;
      rtt_seq_.reset();
      resent_una_below_ = tcb_.snd_max;
      break;
    case OutKind::TailProbe:
      tail_probe_due_ = false;
      tail_probe_sent_ = true;
      rtt_seq_.reset();
      timers_.retransmit = now + rtt_.rto();  // RFC 8985 7.3: the timeout counts from the probe
      break;
    case OutKind::WindowProbe:
      window_probe_due_ = false;
      ++timers_.persist_backoff;
      tcb_.snd_nxt = seq_max(tcb_.snd_nxt, end);
      break;
    case OutKind::KeepAlive:
      keep_alive_due_ = false;
      break;
    default:
      break;
  }
  tcb_.snd_max = seq_max(tcb_.snd_max, end);
  if (plan.kind != OutKind::WindowProbe && tcb_.snd_max > tcb_.snd_una) arm_retransmit(now);
  if (plan.kind == OutKind::Data && plan.len > 0 && !retransmission) arm_tail_probe(now);
  if ((plan.flags & tcp_flags::ack) == 0) return;
  ack_now_ = false;
  timers_.delayed_ack.reset();
  unacked_segments_ = 0;
  std::uint32_t announced = static_cast<std::uint32_t>(wire_window)
                            << ((plan.flags & tcp_flags::syn) ? 0 : tcb_.rcv_scale);
  tcb_.rcv_adv = seq_max(tcb_.rcv_adv, tcb_.rcv_nxt + announced);
}

std::uint32_t TcpSocket::flight() const { return tcb_.snd_nxt.distance_from(tcb_.snd_una); }
std::uint32_t TcpSocket::outstanding() const { return tcb_.snd_max.distance_from(tcb_.snd_una); }

SeqNum TcpSocket::data_end() const { return tx_seq_ + static_cast<std::uint32_t>(tx_.size()); }

std::uint32_t TcpSocket::unsent_data() const {
  SeqNum end = data_end();
  return tcb_.snd_nxt < end ? end.distance_from(tcb_.snd_nxt) : 0;
}

// The receive window the ring allows now, capped by what the window field can carry.
std::uint32_t TcpSocket::rcv_window_room() const {
  std::size_t cap = std::size_t{tcp_max_window_field} << tcb_.rcv_scale;
  return static_cast<std::uint32_t>(std::min(rx_.free_space(), cap));
}

// Receiver-side silly window avoidance (RFC 9293 3.8.6.2.2): the right edge moves on only in
// steps of at least min(half the buffer, one MSS).
namespace {
std::uint32_t edge_step(std::size_t capacity, std::uint8_t scale) {
  std::uint32_t step =
      static_cast<std::uint32_t>(std::min<std::size_t>(capacity / 2, tcp_announced_mss));
  return std::max<std::uint32_t>(step, 1u << scale);
}
}  // namespace

bool TcpSocket::window_update_due() const {
  if (!takes_window_updates(state_) || !reassembly_.empty()) return false;
  SeqNum edge = tcb_.rcv_nxt + rcv_window_room();
  if (!(edge > tcb_.rcv_adv)) return false;
  std::uint32_t announced = tcb_.rcv_adv.distance_from(tcb_.rcv_nxt);
  return edge.distance_from(tcb_.rcv_adv) >= edge_step(rx_.capacity(), tcb_.rcv_scale) &&
         announced < rx_.capacity() / 2;
}

std::uint16_t TcpSocket::wire_window() const {
  if (!tcb_.syn_acked && tcb_.snd_nxt == tcb_.iss) {
    return static_cast<std::uint16_t>(
        std::min<std::size_t>(rx_.free_space(), tcp_max_window_field));
  }
  SeqNum edge = tcb_.rcv_nxt + rcv_window_room();
  SeqNum right = tcb_.rcv_adv;
  // While a hole is open the edge stays put: the peer counts an ACK as a duplicate only when
  // its window is unchanged (RFC 5681 2), and fast retransmit needs three of them.
  bool holding_edge = !reassembly_.empty();
  if (!holding_edge && edge > right &&
      edge.distance_from(right) >= edge_step(rx_.capacity(), tcb_.rcv_scale)) {
    right = edge;
  }
  std::uint32_t window = right > tcb_.rcv_nxt ? right.distance_from(tcb_.rcv_nxt) : 0;
  return static_cast<std::uint16_t>(
      std::min<std::uint32_t>(window >> tcb_.rcv_scale, tcp_max_window_field));
}

}  // namespace tarnel::netstack
