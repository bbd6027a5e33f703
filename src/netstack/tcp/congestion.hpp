// Congestion control: slow start and congestion avoidance (RFC 5681) with NewReno fast
// retransmit and fast recovery (RFC 6582). Counts are bytes; the socket feeds it ACK events and
// asks it how much may be in flight.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "netstack/seq.hpp"
#include "netstack/tcp/segment.hpp"
#include "netstack/tcp/tcb.hpp"

namespace tarnel::netstack {

inline constexpr std::uint32_t tcp_initial_window_segments = 10;
inline constexpr std::uint32_t tcp_dup_ack_threshold = 3;
// The largest window any peer can announce: the 16-bit field at the largest scale, 14.
inline constexpr std::uint32_t tcp_max_peer_window = std::uint32_t{tcp_max_window_field}
                                                     << tcp_max_window_scale;

// The most a connection can ever have in flight, and so as far as cwnd may grow: the send ring
// holds every byte from snd_una on, and the peer offers no window beyond its field at its scale.
// A window grown past that would buy nothing; on a clean link slow start never ends, and a count
// without a bound wraps after 2^32 bytes of growth.
inline std::uint32_t tcp_cwnd_limit(std::size_t send_buffer, std::uint8_t peer_scale) {
  std::size_t peer_max = std::size_t{tcp_max_window_field}
                         << std::min(peer_scale, tcp_max_window_scale);
  return static_cast<std::uint32_t>(std::min(send_buffer, peer_max));
}

class Congestion {
 public:
  // cwnd never grows beyond max_cwnd (itself kept between one segment and tcp_max_peer_window).
  void reset(std::uint32_t mss, std::uint32_t max_cwnd);

  // A new cumulative ACK of `acked` bytes up to `ack`. Returns true when it is a partial ACK in
  // fast recovery, after which the first unacknowledged segment is to be sent again.
  bool on_new_ack(SeqNum ack, std::uint32_t acked);
  // A duplicate ACK of `ack` while data is outstanding. Returns true when it starts fast
  // retransmit.
  bool on_dup_ack(SeqNum ack, SeqNum snd_max, std::uint32_t flight);
  // A retransmission timeout with `flight` bytes outstanding, up to `snd_max`.
  void on_timeout(std::uint32_t flight, SeqNum snd_max);

  std::uint32_t cwnd() const { return cwnd_; }
  // What may be in flight: cwnd, plus one segment for each of the first two duplicate ACKs
  // before recovery (limited transmit, RFC 3042), so that a small window still brings the peer
  // to the three duplicates of a fast retransmit rather than to a timeout.
  std::uint32_t send_window() const {
    if (in_recovery_ || after_timeout_) return cwnd_;
    return cwnd_ + std::min(dup_acks_, tcp_dup_ack_threshold - 1) * mss_;
  }
  std::uint32_t ssthresh() const { return ssthresh_; }
  std::uint32_t dup_acks() const { return dup_acks_; }
  bool in_recovery() const { return in_recovery_; }

 private:
  // Every change of cwnd goes through here: the sum is taken in 64 bits and bounded.
  void set_cwnd(std::uint64_t bytes) {
    cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, max_cwnd_));
  }

  std::uint32_t mss_ = 536;
  std::uint32_t max_cwnd_ = tcp_max_peer_window;
  std::uint32_t cwnd_ = 0;
  std::uint32_t ssthresh_ = UINT32_MAX;
  std::uint32_t dup_acks_ = 0;
  std::uint32_t avoidance_bytes_ = 0;  // bytes acked toward the next cwnd step; below cwnd
  bool in_recovery_ = false;
  bool after_timeout_ = false;  // duplicates below recover_ are echoes of the go-back resend
  SeqNum recover_;
};

}  // namespace tarnel::netstack
