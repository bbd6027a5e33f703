// Timers. Each is a deadline; dispatch first fires the expired ones, which only set what is due,
// and then sends. The retransmission timer runs while sequence space is in flight (RFC 6298 5.1);
// the persist timer runs instead while the peer's window is closed and bytes wait; keep-alive
// probes go out on an idle connection at the interval the owner set, for as long as it lives.
#include <algorithm>

#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {

void RttEstimator::sample(Duration rtt) {
  rtt = std::max<Duration>(rtt, 0);
  if (!has_sample_) {  // RFC 6298 2.2
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    has_sample_ = true;
  } else {  // RFC 6298 2.3, alpha 1/8, beta 1/4
    Duration delta = srtt_ > rtt ? srtt_ - rtt : rtt - srtt_;
    rttvar_ = (3 * rttvar_ + delta) / 4;
    srtt_ = (7 * srtt_ + rtt) / 8;
  }
  constexpr Duration granularity = 1 * milliseconds;
  base_rto_ = std::clamp(srtt_ + std::max(granularity, 4 * rttvar_), tcp_min_rto, tcp_max_rto);
  backoff_ = 0;
}

void RttEstimator::back_off() {
  if (backoff_ < 30) ++backoff_;
}

Duration RttEstimator::rto() const {
  Duration rto = base_rto_;
  for (int i = 0; i < backoff_ && rto < tcp_max_rto; ++i) rto *= 2;
  return std::min(rto, tcp_max_rto);
}

std::optional<Instant> TcpTimers::earliest() const {
  std::optional<Instant> out;
  for (const auto& t : {retransmit, tail_probe, persist, delayed_ack, keep_alive, time_wait}) {
    if (t && (!out || *t < *out)) out = t;
  }
  return out;
}

namespace {
bool expired(const std::optional<Instant>& deadline, Instant now) {
  return deadline && *deadline <= now;
}
}  // namespace

void TcpSocket::fire_timers(Instant now) {
  if (expired(timers_.time_wait, now)) {
    to_closed();
    return;
  }
  if (expired(timers_.delayed_ack, now)) {
    timers_.delayed_ack.reset();
    ack_now_ = true;
  }
  if (expired(timers_.retransmit, now)) on_retransmit_timeout();
  if (expired(timers_.tail_probe, now)) {
    timers_.tail_probe.reset();
    tail_probe_due_ = true;
  }
  if (expired(timers_.persist, now)) on_persist_timeout();
  if (expired(timers_.keep_alive, now)) {
    if (flight() == 0 && unsent_data() == 0) keep_alive_due_ = true;
    timers_.keep_alive = now + *keep_alive_interval_;
  }
}

void TcpSocket::on_retransmit_timeout() {
  timers_.retransmit.reset();
  timers_.tail_probe.reset();
  tail_probe_due_ = false;
  if (retransmissions_ >= tcp_max_retransmissions) {
    // The peer has been silent through every back-off: give the connection up.
    if (has_connection()) reset_ = PendingReset{local_, remote_, tcb_.snd_max, tcb_.rcv_nxt};
    to_closed();
    return;
  }
  ++retransmissions_;
  cc_.on_timeout(outstanding(), tcb_.snd_max);
  rtt_.back_off();
  rtt_seq_.reset();  // Karn: a retransmitted segment gives no sample
  retransmit_una_ = false;
  tcb_.snd_nxt = tcb_.snd_una;  // go back to the oldest unacknowledged byte (or the SYN)
}

void TcpSocket::on_persist_timeout() {
  timers_.persist.reset();
  window_probe_due_ = true;
}

void TcpSocket::arm_retransmit(Instant now) {
  if (!timers_.retransmit) timers_.retransmit = now + rtt_.rto();
}

// The tail loss probe (RFC 8985 7): when a flight gets no ACK for two round trips, its last
// segment goes again, once. A flight whose last segments or whose last ACK were lost leaves the
// peer nothing to send duplicate ACKs about, and with the small windows of a lossy link that is
// most losses: without the probe each costs a whole retransmission timeout (200 ms at least),
// with it a few round trips. The last segment rather than new data, since without selective
// acknowledgements only that repairs a lost tail; a probe that finds nothing lost is answered
// with one duplicate ACK, short of the three that start a fast retransmit.
void TcpSocket::arm_tail_probe(Instant now) {
  timers_.tail_probe.reset();
  std::optional<Duration> srtt = rtt_.srtt();
  std::uint32_t out = outstanding();
  if (!srtt || tail_probe_sent_ || out == 0 || cc_.in_recovery() || !timers_.retransmit ||
      tcb_.snd_nxt != tcb_.snd_max) {
    return;
  }
  Duration pto = std::max(2 * *srtt, tcp_min_tail_probe);
  if (out <= tcb_.snd_mss) pto += tcp_worst_delayed_ack;
  if (now + pto < *timers_.retransmit) timers_.tail_probe = now + pto;
}

// Runs the persist timer while the peer's window is closed and bytes wait to be sent (RFC 9293
// 3.8.6.1); the retransmission timer covers whatever is in flight meanwhile.
bool TcpSocket::window_closed_on_data() const {
  return tcb_.syn_acked && tcb_.snd_wnd == 0 && data_end() > tcb_.snd_una;
}

bool TcpSocket::persist_wanted() const {
  return window_closed_on_data() && !timers_.persist && !window_probe_due_ && !timers_.retransmit;
}

void TcpSocket::update_persist(Instant now) {
  if (window_closed_on_data()) {
    if (persist_wanted()) {
      Duration interval = rtt_.rto();
      for (int i = 0; i < timers_.persist_backoff && interval < tcp_max_rto; ++i) interval *= 2;
      timers_.persist = now + std::clamp(interval, tcp_min_persist, tcp_max_rto);
    }
    return;
  }
  if (timers_.persist || window_probe_due_ || timers_.persist_backoff > 0) {
    // The window opened: a probe byte the peer dropped goes again through the normal path.
    if (tcb_.snd_wnd > 0 && !timers_.retransmit) tcb_.snd_nxt = tcb_.snd_una;
    timers_.persist.reset();
    timers_.persist_backoff = 0;
    window_probe_due_ = false;
  }
}

void TcpSocket::schedule_keep_alive(Instant now) {
  bool idle_states = state_ == TcpState::Established || state_ == TcpState::CloseWait ||
                     state_ == TcpState::FinWait1 || state_ == TcpState::FinWait2;
  if (keep_alive_interval_ && idle_states) {
    timers_.keep_alive = now + *keep_alive_interval_;
  } else {
    timers_.keep_alive.reset();
  }
}

}  // namespace tarnel::netstack
