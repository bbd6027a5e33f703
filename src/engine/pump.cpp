#include "engine/pump.hpp"

#include <variant>

namespace tarnel::engine {

namespace {

using netstack::TcpState;

// The guest may still have bytes on the way: its end of the data has not come.
bool guest_may_send(TcpState s) {
  return s == TcpState::Listen || s == TcpState::SynReceived || s == TcpState::Established ||
         s == TcpState::FinWait1 || s == TcpState::FinWait2;
}

bool may_send_to_guest(TcpState s) {
  return s == TcpState::Established || s == TcpState::CloseWait;
}

}  // namespace

bool pump_connection(Connection& conn, netstack::TcpSocket& socket, netstack::Instant now) {
  // (a) guest to stream, into slots reserved without waiting: a full channel leaves the bytes in
  // the receive buffer, so a slow peer closes the guest's window.
  // A closed channel means the writer stopped on a write error while the guest was still sending:
  // bytes the guest was told had arrived are lost, so it learns of it now, by the abort's reset,
  // rather than only once it sends again. Nothing waits for the bytes left in the buffer.
  if (conn.to_stream && conn.to_stream->is_closed()) {
    socket.abort();
    conn.closed = true;
    conn.to_stream.reset();
  }
  if (conn.to_stream) {
    while (socket.recv_queue() > 0) {
      auto reserved = conn.to_stream->try_reserve();
      if (std::holds_alternative<runtime::ReserveError>(reserved)) break;  // full: try next pass
      const auto piece = socket.recv_front(relay::max_chunk_len);
      Chunk chunk(piece.begin(), piece.end());
      socket.recv_consume(piece.size());
      std::move(std::get<0>(reserved)).send(std::move(chunk));
    }
    if (!guest_may_send(socket.state()) && socket.recv_queue() == 0) conn.to_stream.reset();
  }
  // (b) stream to guest; every byte moved gives its permit back to the relay.
  while (!conn.pending.empty() && may_send_to_guest(socket.state()) && socket.send_room() > 0) {
    const std::size_t n = socket.send(conn.pending.front_piece());
    if (n == 0) break;
    conn.pending.pop_front(n);
    conn.budget->release(n);
  }
  // (c) the stream ended and everything reached the socket: the FIN follows the data.
  if (conn.stream_eof && conn.pending.empty() && !conn.closed) {
    socket.close();
    conn.closed = true;
  }
  // (d) Finished? Interception, the poll and the pump run in one pass, so a socket still in
  // LISTEN never took its SYN (the stack dropped it) or went back there (the guest reset the
  // handshake). TIME-WAIT is not waited out, but in TIME-WAIT or CLOSED a connection waits until
  // every byte the guest sent is on the channel (unless the channel is gone), and until the reset
  // of an abort has gone out so that the guest learns of the end; a reset that finds no hardware
  // address is waited for at most reset_grace.
  const TcpState state = socket.state();
  if (state == TcpState::Listen) return true;
  if (state != TcpState::Closed && state != TcpState::TimeWait) return false;
  if (conn.to_stream && socket.recv_queue() > 0) return false;
  if (!socket.reset_pending()) return true;
  if (!conn.reset_deadline) conn.reset_deadline = now + reset_grace;
  return now >= *conn.reset_deadline;
}

}  // namespace tarnel::engine
