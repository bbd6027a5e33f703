// A TCP socket of the stack (RFC 9293). The engine drives it through the public operations; the
// interface hands it the segments it accepts (process), asks it for what is due (dispatch) and for
// when it next needs a poll (poll_at). Segment arrival lives in input.cpp, segment production in
// output.cpp, the timers in timers.cpp, the public operations in socket.cpp.
//
// Sending works from two numbers: snd_una, the oldest unacknowledged sequence number, and snd_nxt,
// the next one to send. The send ring holds every byte from snd_una on (unacknowledged and not yet
// sent); a segment's payload is read straight from it. Received bytes are copied once into the
// receive ring at their offset from rcv_nxt; out-of-order ones are remembered by Reassembly until
// the gap before them fills.
//
// In a socket set, every public operation but dispatch puts the socket on the set's wake list
// (attach), since each may give it something to send or move its timers: the interface visits
// only woken sockets and those whose deadline has come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "netstack/reason_counters.hpp"
#include "netstack/ring.hpp"
#include "netstack/rng.hpp"
#include "netstack/tcp/congestion.hpp"
#include "netstack/tcp/reassembly.hpp"
#include "netstack/tcp/segment.hpp"
#include "netstack/tcp/tcb.hpp"
#include "netstack/tcp/timers.hpp"
#include "netstack/types.hpp"
#include "netstack/wake_list.hpp"

namespace tarnel::netstack {

// The reset for a segment that no connection takes: RFC 9293 3.10.7.1 by this gateway's rule.
// The interface sends it for a segment that no socket takes; a socket for an ACK of something
// other than its SYN (and, handed segments without accepts(), as the interface would). Nothing
// answers a reset. A segment with ACK gets RST, seq = its acknowledgement number. A SYN without
// ACK gets RST|ACK, seq 0, ack = its seq + 1 + payload. Any other segment gets a bare RST with
// seq and ack 0, where the RFC would acknowledge it as well.
std::optional<TcpOutSegment> tcp_reset_for(const TcpSegment& segment);

// Why a socket took nothing of a segment it was handed, in the order of its checks. Some also
// answer: a reset, or an ACK that tells the peer where we are.
enum class SegmentDrop : std::uint8_t {
  // CLOSED, LISTEN, SYN-SENT
  SocketClosed,            // a CLOSED socket takes nothing: the reset for no connection
  ListenNotSyn,            // anything but a SYN without ACK; an ACK gets the reset
  ListenForeignRemote,     // a SYN from another remote than the one listened for
  SynSentBadAck,           // acknowledges other than our SYN: the reset, unless it is one
  SynSentResetWithoutAck,  // a reset that cannot show it belongs to our SYN
  SynSentNoSyn,            // neither a SYN nor an acceptable reset
  // the synchronized states
  ResetNotExact,      // in the window but not at rcv_nxt: a challenge ACK (RFC 5961 3.2)
  ResetOutOfWindow,   // silently
  RepeatedSyn,        // the peer's SYN again in SYN-RECEIVED: our SYN-ACK goes again
  InTimeWait,         // anything but a reset in TIME-WAIT: acknowledged, the wait starts again
  OutOfWindow,        // not acceptable (RFC 9293 3.10.7.4 first): acknowledged
  SynInWindow,        // a challenge ACK (RFC 5961 4.2)
  NoAck,              // a segment without ACK (RFC 9293 3.10.7.4 fifth)
  SynReceivedBadAck,  // before our SYN is acknowledged, an ACK of anything else: the reset
  AckBeyondSent,      // acknowledges what was never sent: acknowledged
  AckTooOld,          // older than any window could be: a challenge ACK (RFC 5961 5.2)
  Count,              // not a reason: how many there are
};

std::string_view to_string(SegmentDrop reason);

using SegmentDropCounters = ReasonCounters<SegmentDrop>;

class TcpSocket {
 public:
  TcpSocket(std::size_t rx_buffer_size, std::size_t tx_buffer_size);
  TcpSocket(TcpSocket&&) noexcept = default;
  TcpSocket& operator=(TcpSocket&&) noexcept = default;

  // Keep-alive probes after this long without a segment from the peer; never a time-out.
  void set_keep_alive(std::optional<Duration> interval);
  void set_nagle(bool enabled);

  // CLOSED -> LISTEN on exactly that address and port (0.0.0.0: any address); with only_remote,
  // only a SYN from that remote endpoint is taken.
  bool listen(Endpoint local, std::optional<Endpoint> only_remote = std::nullopt);
  // Active open: CLOSED -> SYN-SENT. The initial sequence number defaults to a mix of the
  // endpoints, so that runs are repeatable.
  bool connect(Endpoint local, Endpoint remote, std::optional<std::uint32_t> iss = std::nullopt);

  TcpState state() const { return state_; }
  std::optional<Endpoint> local_endpoint() const;
  std::optional<Endpoint> remote_endpoint() const;

  std::size_t recv_queue() const { return rx_.size(); }
  std::span<const std::uint8_t> recv_front(std::size_t max) const { return rx_.front(max); }
  void recv_consume(std::size_t n) {
    rx_.consume(n);
    wake();  // the room may open the window
  }

  std::size_t send_room() const { return tx_.free_space(); }
  // Appends what fits; 0 unless ESTABLISHED or CLOSE-WAIT.
  std::size_t send(std::span<const std::uint8_t> bytes);

  // LISTEN/SYN-SENT -> CLOSED (nothing sent); SYN-RECEIVED/ESTABLISHED -> FIN-WAIT-1;
  // CLOSE-WAIT -> LAST-ACK; the FIN follows the queued bytes; other states unchanged.
  void close();
  // -> CLOSED at once; a socket that had a connection sends one reset at the next dispatch.
  void abort();
  // That reset, or the one of a connection given up after its retransmissions, is still unsent.
  bool reset_pending() const { return reset_.has_value(); }

  // The interface's side of demultiplexing: whether this socket takes the segment.
  bool accepts(const TcpSegment& segment) const;
  // Segment arrival (RFC 9293 3.10.7). Returns an immediate reply without payload: a reset, or
  // the ACK of an out-of-order, gap-filling or duplicate segment (one per such segment, as the
  // peer's duplicate-ACK count needs); everything else leaves through dispatch. A segment it
  // takes nothing of is counted in drops().
  //
  // The interface asks accepts() first; tests also hand a socket segments that accepts() would
  // refuse. A CLOSED socket then answers every segment, and a LISTEN one a segment with ACK,
  // with tcp_reset_for: what the interface answers when no socket takes the segment.
  std::optional<TcpOutSegment> process(Instant now, const TcpSegment& segment, Rng& rng);
  // Sends everything due now; true when anything was sent. Stops at NoRoute, keeping the work.
  bool dispatch(Instant now, TcpEmitter& emitter);
  // `now` when something is due, else the earliest timer, else nothing.
  std::optional<Instant> poll_at(Instant now) const;
  // The socket set's side: where the operations put the socket's handle.
  void attach(WakeList* list, std::size_t handle) {
    wake_list_ = list;
    wake_handle_ = handle;
  }

  // Read-only views for tests.
  const Tcb& tcb() const { return tcb_; }
  const TcpTimers& timers() const { return timers_; }
  const Congestion& congestion() const { return cc_; }
  const RttEstimator& rtt() const { return rtt_; }
  std::size_t send_queue() const { return tx_.size(); }
  const SegmentDropCounters& drops() const { return drops_; }

 private:
  enum class OutKind { Reset, Syn, Data, Ack, WindowProbe, KeepAlive, Retransmit, TailProbe };
  struct OutPlan {
    OutKind kind = OutKind::Ack;
    SeqNum seq;
    std::uint32_t len = 0;  // payload bytes
    std::uint8_t flags = 0;
  };
  struct PendingReset {
    Endpoint local, remote;
    SeqNum seq, ack;
  };
  // What a check made of the segment: on to the next check, or done, the segment taken or
  // dropped for a reason; either way with perhaps a reply to send at once.
  struct Arrival {
    bool go_on = false;
    std::optional<SegmentDrop> drop;
    std::optional<TcpOutSegment> reply;

    static Arrival next_check() { return {true, std::nullopt, std::nullopt}; }
    static Arrival taken(std::optional<TcpOutSegment> reply = std::nullopt) {
      return {false, std::nullopt, reply};
    }
    static Arrival dropped(SegmentDrop why, std::optional<TcpOutSegment> reply = std::nullopt) {
      return {false, why, reply};
    }
  };

  // input.cpp
  Arrival on_closed(const TcpSegment& seg);
  Arrival on_listen(const TcpSegment& seg, Rng& rng);
  void take_syn_options(const TcpSegment& seg);
  Arrival on_syn_sent(Instant now, const TcpSegment& seg);
  Arrival on_synchronized(Instant now, const TcpSegment& seg);
  TcpOutSegment immediate_ack(Instant now);
  bool segment_acceptable(const TcpSegment& seg) const;
  Arrival on_rst(const TcpSegment& seg);
  Arrival on_ack(Instant now, const TcpSegment& seg);
  void take_ack(Instant now, const TcpSegment& seg);
  bool resend_lost_once_more(const TcpSegment& seg);
  bool carries_sack(const TcpSegment& seg) const;
  void take_new_ack(Instant now, SeqNum ack);
  void update_send_window(const TcpSegment& seg);
  bool on_text(Instant now, const TcpSegment& seg);  // true: the segment gets its own ACK now
  bool store_text(Instant now, SeqNum seq, std::span<const std::uint8_t> payload, bool fin);
  void on_fin(Instant now);
  void enter_time_wait(Instant now);
  void to_closed();
  void back_to_listen();

  // output.cpp
  std::optional<OutPlan> next_segment() const;
  std::optional<OutPlan> next_data() const;
  std::optional<OutPlan> tail_probe() const;
  TcpOutSegment build(const OutPlan& plan, std::uint16_t wire_window);
  void commit(Instant now, const OutPlan& plan, std::uint16_t wire_window);
  std::uint32_t flight() const;       // snd_nxt - snd_una: what the next segments add to
  std::uint32_t outstanding() const;  // snd_max - snd_una: sent and not yet acknowledged
  std::uint32_t unsent_data() const;
  SeqNum data_end() const;  // sequence number just after the last byte in the send ring
  bool can_send_data() const;
  bool window_update_due() const;
  std::uint16_t wire_window() const;
  std::uint32_t rcv_window_room() const;

  // timers.cpp
  void fire_timers(Instant now);
  void on_retransmit_timeout();
  void on_persist_timeout();
  void arm_retransmit(Instant now);
  void arm_tail_probe(Instant now);
  void update_persist(Instant now);
  bool window_closed_on_data() const;
  bool persist_wanted() const;  // bytes wait behind a closed window and no timer runs yet
  void schedule_keep_alive(Instant now);

  bool has_connection() const;
  bool our_fin_acked() const;
  void wake() {
    if (wake_list_ != nullptr) wake_list_->wake(wake_handle_);
  }

  TcpState state_ = TcpState::Closed;
  Endpoint local_{};
  Endpoint remote_{};
  Endpoint listen_local_{};  // the endpoint listened on (its address may be 0.0.0.0)
  std::optional<Endpoint> only_remote_;
  bool passive_ = false;  // came from LISTEN: a reset in SYN-RECEIVED returns there
  bool nagle_ = true;
  std::optional<Duration> keep_alive_interval_;

  Tcb tcb_;
  TcpTimers timers_;
  RttEstimator rtt_;
  Congestion cc_;
  Reassembly reassembly_;
  ByteRing rx_;
  ByteRing tx_;

  bool ack_now_ = false;                // an ACK is due at once
  bool retransmit_una_ = false;         // fast retransmit: the segment at snd_una is due
  bool window_probe_due_ = false;       // the persist timer fired
  bool keep_alive_due_ = false;         // the keep-alive timer fired
  bool tail_probe_due_ = false;         // the tail probe timer fired
  bool tail_probe_sent_ = false;        // this flight had its probe; the next new ACK ends it
  std::uint32_t unacked_segments_ = 0;  // full-sized segments received since our last ACK
  std::optional<SeqNum> rtt_seq_;       // the segment being timed ends here (Karn: none after rtx)
  std::optional<SeqNum> resent_una_below_;  // snd_max when the oldest segment was last resent
  Instant rtt_start_ = 0;
  std::optional<PendingReset> reset_;
  SeqNum tx_seq_;            // sequence number of the first byte of the send ring
  int retransmissions_ = 0;  // timeouts since the last ACK that moved snd_una
  std::array<std::uint8_t, tcp_max_sack_option_len> options_buf_{};  // SYN or SACK options
  SegmentDropCounters drops_;
  WakeList* wake_list_ = nullptr;
  std::size_t wake_handle_ = 0;
};

}  // namespace tarnel::netstack
