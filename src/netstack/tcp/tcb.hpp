// The connection's variables, named as in RFC 9293 3.3.1. A socket holds exactly one; tests read
// it through TcpSocket::tcb().
#pragma once

#include <cstdint>
#include <optional>

#include "netstack/seq.hpp"

namespace tarnel::netstack {

enum class TcpState {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};

const char* to_string(TcpState state);

inline constexpr std::uint16_t tcp_announced_mss = 1460;  // the IP MTU minus 40 header bytes
inline constexpr std::uint16_t tcp_default_mss = 536;     // the peer's when its SYN gives none
inline constexpr std::uint8_t tcp_announced_window_scale = 3;
inline constexpr std::uint8_t tcp_max_window_scale = 14;

struct Tcb {
  // Send side. snd_max is the highest sequence number sent so far; snd_nxt falls back to snd_una
  // when a retransmission timeout restarts sending from the oldest unacknowledged byte.
  SeqNum iss, snd_una, snd_nxt, snd_max;
  SeqNum snd_wl1, snd_wl2;
  std::uint32_t snd_wnd = 0;      // scaled: bytes
  std::uint32_t max_snd_wnd = 0;  // the largest window the peer ever offered
  std::uint8_t snd_scale = 0;     // shift applied to the peer's window fields
  std::uint16_t snd_mss = tcp_default_mss;
  bool syn_acked = false;
  bool fin_queued = false;  // close() asked for a FIN after the bytes in the send ring

  // Receive side. rcv_adv is the right edge of the window last announced; it never moves left.
  SeqNum irs, rcv_nxt, rcv_adv;
  std::uint8_t rcv_scale = 0;     // shift applied to our window fields
  bool window_scaling = false;    // both SYNs carried the option
  bool sack_permitted = false;    // the peer's SYN offered SACK and our SYN-ACK agreed
  std::optional<SeqNum> fin_seq;  // a FIN seen beyond rcv_nxt, taken once the gap is filled
};

}  // namespace tarnel::netstack
