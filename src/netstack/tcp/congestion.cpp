// NewReno congestion control (RFC 5681, RFC 6582). Recovery starts on the third duplicate ACK and
// ends with the first ACK that covers everything sent before it started (`recover_`); partial
// ACKs in between each send the next hole again.
#include "netstack/tcp/congestion.hpp"

#include <algorithm>

namespace tarnel::netstack {

void Congestion::reset(std::uint32_t mss, std::uint32_t max_cwnd) {
  mss_ = std::clamp<std::uint32_t>(mss, 1, 0xFFFF);  // an MSS option has 16 bits
  max_cwnd_ = std::clamp(max_cwnd, mss_, tcp_max_peer_window);
  set_cwnd(std::uint64_t{tcp_initial_window_segments} * mss_);
  ssthresh_ = UINT32_MAX;
  dup_acks_ = 0;
  avoidance_bytes_ = 0;
  in_recovery_ = false;
  after_timeout_ = false;
}

bool Congestion::on_new_ack(SeqNum ack, std::uint32_t acked) {
  dup_acks_ = 0;
  if (after_timeout_ && ack > recover_) after_timeout_ = false;
  if (in_recovery_) {
    if (ack >= recover_) {  // full acknowledgement (RFC 6582 3.2 step 3)
      // The second of the RFC's choices, cwnd = ssthresh: the first leaves the little that is
      // still in flight, often one segment, and a peer that delays the ACK of a lone segment
      // (Linux: 40 ms) then holds the whole connection back.
      in_recovery_ = false;
      set_cwnd(ssthresh_);
      return false;
    }
    // Partial acknowledgement: deflate by what was acked, add back one segment (step 4). Never
    // below two segments: with the resend alone in flight, a peer that delays the ACK of a lone
    // segment (Linux: 40 ms) would stall the recovery; a second segment makes it answer at once.
    std::uint64_t deflated = cwnd_ > acked ? cwnd_ - acked : 0;
    set_cwnd(std::max(deflated + mss_, std::uint64_t{2} * mss_));
    return true;
  }
  if (cwnd_ < ssthresh_) {
    set_cwnd(std::uint64_t{cwnd_} + std::min(acked, mss_));  // slow start (RFC 5681 3.1, eq. 2)
  } else if (cwnd_ < max_cwnd_) {
    // About one segment per round trip (RFC 5681 3.1, eq. 3): a step for each cwnd of bytes
    // acked. One ACK counts for at most cwnd, so the remainder stays below cwnd and the sum
    // below twice that.
    avoidance_bytes_ += std::min(acked, cwnd_);
    if (avoidance_bytes_ >= cwnd_) {
      avoidance_bytes_ -= cwnd_;
      set_cwnd(std::uint64_t{cwnd_} + mss_);
    }
  }
  return false;
}

bool Congestion::on_dup_ack(SeqNum ack, SeqNum snd_max, std::uint32_t flight) {
  if (dup_acks_ < UINT32_MAX) ++dup_acks_;
  if (in_recovery_) {
    set_cwnd(std::uint64_t{cwnd_} + mss_);  // each further duplicate: a segment has left
    return false;
  }
  if (dup_acks_ != tcp_dup_ack_threshold) return false;
  // After a timeout the peer answers each segment sent twice with a duplicate; those say
  // nothing about new loss (RFC 6582 4.1).
  if (after_timeout_ && !(ack > recover_)) return false;
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  set_cwnd(std::uint64_t{ssthresh_} + 3 * mss_);
  avoidance_bytes_ = 0;  // cwnd was cut: what counted toward the old one is void
  recover_ = snd_max;
  in_recovery_ = true;
  return true;
}

void Congestion::on_timeout(std::uint32_t flight, SeqNum snd_max) {
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  set_cwnd(mss_);  // the loss window (RFC 5681 3.1)
  dup_acks_ = 0;
  avoidance_bytes_ = 0;
  in_recovery_ = false;
  after_timeout_ = true;
  recover_ = snd_max;
}

}  // namespace tarnel::netstack
