// The socket's public operations: opening, the owner's reads and writes, close and abort, and
// its part of demultiplexing.
#include "netstack/tcp/socket.hpp"

#include <algorithm>

namespace tarnel::netstack {

const char* to_string(TcpState state) {
  switch (state) {
    case TcpState::Closed:
      return "CLOSED";
    case TcpState::Listen:
      return "LISTEN";
    case TcpState::SynSent:
      return "SYN-SENT";
    case TcpState::SynReceived:
      return "SYN-RECEIVED";
    case TcpState::Established:
      return "ESTABLISHED";
    case TcpState::FinWait1:
      return "FIN-WAIT-1";
    case TcpState::FinWait2:
      return "FIN-WAIT-2";
    case TcpState::CloseWait:
      return "CLOSE-WAIT";
    case TcpState::Closing:
      return "CLOSING";
    case TcpState::LastAck:
      return "LAST-ACK";
    case TcpState::TimeWait:
      return "TIME-WAIT";
  }
  return "?";
}

// A switch, so that the compiler names any reason left out.
std::string_view to_string(SegmentDrop reason) {
  switch (reason) {
    case SegmentDrop::SocketClosed:
      return "SocketClosed";
    case SegmentDrop::ListenNotSyn:
      return "ListenNotSyn";
    case SegmentDrop::ListenForeignRemote:
      return "ListenForeignRemote";
    case SegmentDrop::SynSentBadAck:
      return "SynSentBadAck";
    case SegmentDrop::SynSentResetWithoutAck:
      return "SynSentResetWithoutAck";
    case SegmentDrop::SynSentNoSyn:
      return "SynSentNoSyn";
    case SegmentDrop::ResetNotExact:
      return "ResetNotExact";
    case SegmentDrop::ResetOutOfWindow:
      return "ResetOutOfWindow";
    case SegmentDrop::RepeatedSyn:
      return "RepeatedSyn";
    case SegmentDrop::InTimeWait:
      return "InTimeWait";
    case SegmentDrop::OutOfWindow:
      return "OutOfWindow";
    case SegmentDrop::SynInWindow:
      return "SynInWindow";
    case SegmentDrop::NoAck:
      return "NoAck";
    case SegmentDrop::SynReceivedBadAck:
      return "SynReceivedBadAck";
    case SegmentDrop::AckBeyondSent:
      return "AckBeyondSent";
    case SegmentDrop::AckTooOld:
      return "AckTooOld";
    case SegmentDrop::Count:
      break;
  }
  return "?";
}

namespace {

std::uint32_t mix_endpoints(Endpoint local, Endpoint remote) {
  std::uint64_t z = (std::uint64_t{local.addr.to_u32()} << 32) ^ remote.addr.to_u32();
  z ^= (std::uint64_t{local.port} << 16 | remote.port) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint32_t>(mix64(z) >> 32);
}

}  // namespace

TcpSocket::TcpSocket(std::size_t rx_buffer_size, std::size_t tx_buffer_size)
    : rx_(rx_buffer_size), tx_(tx_buffer_size) {}

void TcpSocket::set_keep_alive(std::optional<Duration> interval) {
  wake();
  if (interval && *interval <= 0) interval.reset();
  keep_alive_interval_ = interval;
  if (!interval) timers_.keep_alive.reset();
}

void TcpSocket::set_nagle(bool enabled) {
  wake();
  nagle_ = enabled;
}

bool TcpSocket::listen(Endpoint local, std::optional<Endpoint> only_remote) {
  wake();
  if (state_ != TcpState::Closed || local.port == 0) return false;
  listen_local_ = local;
  only_remote_ = only_remote;
  back_to_listen();
  return true;
}

bool TcpSocket::connect(Endpoint local, Endpoint remote, std::optional<std::uint32_t> iss) {
  wake();
  if (state_ != TcpState::Closed || local.port == 0 || remote.port == 0 ||
      remote.addr.is_unspecified() || local.addr.is_unspecified()) {
    return false;
  }
  to_closed();
  rx_.clear();
  local_ = local;
  remote_ = remote;
  passive_ = false;
  tcb_ = Tcb{};
  tcb_.iss = SeqNum{iss.value_or(mix_endpoints(local, remote))};
  tcb_.snd_una = tcb_.snd_nxt = tcb_.snd_max = tcb_.iss;
  tx_seq_ = tcb_.iss + 1;
  cc_.reset(tcb_.snd_mss, tcp_cwnd_limit(tx_.capacity(), tcb_.snd_scale));
  state_ = TcpState::SynSent;
  return true;
}

std::optional<Endpoint> TcpSocket::local_endpoint() const {
  if (state_ == TcpState::Closed) return std::nullopt;
  return local_;
}

std::optional<Endpoint> TcpSocket::remote_endpoint() const {
  if (state_ == TcpState::Closed || state_ == TcpState::Listen) return std::nullopt;
  return remote_;
}

std::size_t TcpSocket::send(std::span<const std::uint8_t> bytes) {
  wake();
  if (state_ != TcpState::Established && state_ != TcpState::CloseWait) return 0;
  return tx_.write(bytes);
}

void TcpSocket::close() {
  wake();
  switch (state_) {
    case TcpState::Listen:
    case TcpState::SynSent:
      to_closed();
      break;
    case TcpState::SynReceived:
    case TcpState::Established:
      tcb_.fin_queued = true;
      state_ = TcpState::FinWait1;
      break;
    case TcpState::CloseWait:
      tcb_.fin_queued = true;
      state_ = TcpState::LastAck;
      break;
    default:
      break;
  }
}

void TcpSocket::abort() {
  wake();
  if (has_connection()) reset_ = PendingReset{local_, remote_, tcb_.snd_max, tcb_.rcv_nxt};
  to_closed();
}

bool TcpSocket::accepts(const TcpSegment& segment) const {
  bool bound = state_ != TcpState::Closed && state_ != TcpState::Listen;
  bool exact = bound && local_ == segment.dst && remote_ == segment.src;
  if (segment.has(tcp_flags::ack) || segment.has(tcp_flags::rst)) return exact;
  if (state_ != TcpState::Listen) return exact;
  bool address_matches =
      listen_local_.addr.is_unspecified() || listen_local_.addr == segment.dst.addr;
  return listen_local_.port == segment.dst.port && address_matches &&
         (!only_remote_ || *only_remote_ == segment.src);
}

bool TcpSocket::has_connection() const {
  return state_ != TcpState::Closed && state_ != TcpState::Listen && state_ != TcpState::SynSent;
}

bool TcpSocket::our_fin_acked() const { return tcb_.fin_queued && tcb_.snd_una > data_end(); }

// Everything of the connection goes, except the bytes received and not yet taken: the owner may
// still read them after a reset from the peer.
void TcpSocket::to_closed() {
  state_ = TcpState::Closed;
  timers_ = TcpTimers{};
  reassembly_.clear();
  tx_.clear();
  ack_now_ = retransmit_una_ = window_probe_due_ = keep_alive_due_ = false;
  tail_probe_due_ = tail_probe_sent_ = false;
  unacked_segments_ = 0;
  retransmissions_ = 0;
  rtt_seq_.reset();
  resent_una_below_.reset();
}

void TcpSocket::back_to_listen() {
  to_closed();
  rx_.clear();
  tcb_ = Tcb{};
  rtt_ = RttEstimator{};
  local_ = listen_local_;
  remote_ = Endpoint{};
  passive_ = true;
  state_ = TcpState::Listen;
}

}  // namespace tarnel::netstack
