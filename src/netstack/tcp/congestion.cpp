// NewReno congestion control (RFC 5681, RFC 6582). Recovery starts on the third duplicate ACK and
// ends with the first ACK that covers everything sent before it started (`recover_`); partial
// ACKs in between each send the next hole again.
#include "netstack/tcp/congestion.hpp"

#include <algorithm>

namespace tarnel::netstack {

void Congestion::reset(std::uint32_t mss) {
  mss_ = std::max<std::uint32_t>(mss, 1);
  cwnd_ = tcp_initial_window_segments * mss_;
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
      cwnd_ = ssthresh_;
      return false;
    }
    // Partial acknowledgement: deflate by what was acked, add back one segment (step 4). Never
    // below two segments: with the resend alone in flight, a peer that delays the ACK of a lone
    // segment (Linux: 40 ms) would stall the recovery; a second segment makes it answer at once.
    cwnd_ = cwnd_ > acked ? cwnd_ - acked : 0;
    cwnd_ = std::max(cwnd_ + mss_, 2 * mss_);
    return true;
  }
  if (cwnd_ < ssthresh_) {
    cwnd_ += std::min(acked, mss_);  // slow start (RFC 5681 3.1, eq. 2)
  } else {
    avoidance_bytes_ += acked;  // about one segment per round trip (RFC 5681 3.1, eq. 3)
    if (avoidance_bytes_ >= cwnd_) {
      avoidance_bytes_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
  return false;
}

bool Congestion::on_dup_ack(SeqNum ack, SeqNum snd_max, std::uint32_t flight) {
  ++dup_acks_;
  if (in_recovery_) {
    cwnd_ += mss_;  // each further duplicate means a segment has left the network
    return false;
  }
  if (dup_acks_ != tcp_dup_ack_threshold) return false;
  // After a timeout the peer answers each segment sent twice with a duplicate; those say
  // nothing about new loss (RFC 6582 4.1).
  if (after_timeout_ && !(ack > recover_)) return false;
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  cwnd_ = ssthresh_ + 3 * mss_;
  recover_ = snd_max;
  in_recovery_ = true;
  return true;
}

void Congestion::on_timeout(std::uint32_t flight, SeqNum snd_max) {
  ssthresh_ = std::max(flight / 2, 2 * mss_);
  cwnd_ = mss_;  // the loss window (RFC 5681 3.1)
  dup_acks_ = 0;
  avoidance_bytes_ = 0;
  in_recovery_ = false;
  after_timeout_ = true;
  recover_ = snd_max;
}

}  // namespace tarnel::netstack
