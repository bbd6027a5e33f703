// The socket's timers as plain deadlines, and the RFC 6298 round-trip estimator behind the
// retransmission timeout.
#pragma once

#include <cstdint>
#include <optional>

#include "netstack/types.hpp"

namespace tarnel::netstack {

inline constexpr Duration tcp_initial_rto = 1 * seconds;
inline constexpr Duration tcp_min_rto = 200 * milliseconds;
inline constexpr Duration tcp_max_rto = 60 * seconds;
inline constexpr Duration tcp_delayed_ack = 10 * milliseconds;
inline constexpr Duration tcp_msl = 15 * seconds;
inline constexpr Duration tcp_time_wait = 2 * tcp_msl;
inline constexpr Duration tcp_min_persist = 200 * milliseconds;
// The tail probe's floor, and what it adds when one lone segment is out: the peer may hold the
// ACK of a single segment back for its whole delayed-ACK time (RFC 8985 7.2, WCDelAckT).
inline constexpr Duration tcp_min_tail_probe = 2 * milliseconds;
inline constexpr Duration tcp_worst_delayed_ack = 200 * milliseconds;
inline constexpr int tcp_max_retransmissions = 12;

class RttEstimator {
 public:
  void sample(Duration rtt);
  void back_off();  // doubles the timeout, up to the maximum (RFC 6298 5.5)
  void reset_back_off() { backoff_ = 0; }
  Duration rto() const;
  int back_offs() const { return backoff_; }
  std::optional<Duration> srtt() const { return has_sample_ ? std::optional(srtt_) : std::nullopt; }

 private:
  bool has_sample_ = false;
  Duration srtt_ = 0;
  Duration rttvar_ = 0;
  Duration base_rto_ = tcp_initial_rto;
  int backoff_ = 0;
};

struct TcpTimers {
  std::optional<Instant> retransmit;
  std::optional<Instant> tail_probe;
  std::optional<Instant> persist;
  std::optional<Instant> delayed_ack;
  std::optional<Instant> keep_alive;
  std::optional<Instant> time_wait;
  int persist_backoff = 0;

  std::optional<Instant> earliest() const;
};

}  // namespace tarnel::netstack
