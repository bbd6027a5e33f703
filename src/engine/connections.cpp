// Interception works on the raw frame, ahead of the stack: a SYN of a new 4-tuple gets a socket
// listening on exactly its destination (and taking only that 4-tuple's SYN) before the frame
// reaches the receive queue, so the poll that follows finds a socket that answers it. The relay
// starts at once and does not wait for the handshake.

#include "engine/connections.hpp"

#include <variant>

#include "relay/relay.hpp"
#include "relay/stream_header.hpp"

namespace tarnel::engine {

namespace {

using netstack::TcpState;

std::uint16_t load16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

relay::Ipv4Octets load_addr(std::span<const std::uint8_t> b, std::size_t at) {
  return {b[at], b[at + 1], b[at + 2], b[at + 3]};
}

netstack::Endpoint endpoint(const relay::Ipv4Octets& addr, std::uint16_t port) {
  return netstack::Endpoint{netstack::Ipv4Addr{addr}, port};
}

bool guest_may_send(TcpState s) {
  return s == TcpState::Listen || s == TcpState::SynReceived || s == TcpState::Established ||
         s == TcpState::FinWait1 || s == TcpState::FinWait2;
}

bool may_send_to_guest(TcpState s) {
  return s == TcpState::Established || s == TcpState::CloseWait;
}

}  // namespace

std::optional<FlowKey> syn_flow(std::span<const std::uint8_t> f) {
  const std::size_t n = f.size();
  if (n < 14 || f[12] != 0x08 || f[13] != 0x00 || n < 34) return std::nullopt;
  const std::size_t hlen = 4u * (f[14] & 0x0F);
  if (hlen > n - 14 || hlen < 20) return std::nullopt;
  const std::size_t total = load16(f, 16);
  if (total < hlen || total > n - 14 || f[23] != 6 || total - hlen < 20) return std::nullopt;
  const std::size_t t = 14 + hlen;
  const std::size_t data_offset = f[t + 12] >> 4;
  if (data_offset < 5 || 4 * data_offset > total - hlen) return std::nullopt;
  const std::uint8_t flags = f[t + 13];
  if ((flags & 0x02) == 0 || (flags & 0x10) != 0) return std::nullopt;
  return FlowKey{.src_addr = load_addr(f, 26),
                 .src_port = load16(f, t),
                 .dst_addr = load_addr(f, 30),
                 .dst_port = load16(f, t + 2)};
}

void ConnectionTable::intercept_frames(std::vector<netstack::Frame>& frame_batch,
                                       VirtualNetwork& net, const FakeDns& fake_dns,
                                       const RelayContext& relay) {
  for (netstack::Frame& frame : frame_batch) {
    if (auto flow = syn_flow(frame); flow && !conn_by_flow_.contains(*flow)) {
      open_connection(*flow, net, fake_dns, relay);
    }
    net.device.rx_queue.push_back(std::move(frame));
  }
  frame_batch.clear();
}

void ConnectionTable::open_connection(const FlowKey& flow, VirtualNetwork& net,
                                      const FakeDns& fake_dns, const RelayContext& relay) {
  if (flow.dst_port == 0) return;  // never carried; the stack drops the SYN
  netstack::TcpSocket socket(tcp_buffer_size, tcp_buffer_size);
  socket.set_keep_alive(keep_alive_interval);
  socket.set_nagle(false);
  // Only this 4-tuple's SYN: a listener left behind by a SYN the stack discarded must not take
  // the SYN of another source to the same destination, which would run under this header line.
  socket.listen(endpoint(flow.dst_addr, flow.dst_port), endpoint(flow.src_addr, flow.src_port));

  const ConnectionId id = next_conn_id_++;
  auto header = relay::build_stream_header(flow, name_for_address(fake_dns, flow.dst_addr));
  auto [chunk_sender, chunk_receiver] = runtime::bounded_channel<Chunk>(to_stream_capacity);
  auto budget = std::make_shared<runtime::Semaphore>(budget_permits);

  Connection conn;
  conn.socket = net.sockets.add(std::move(socket));
  conn.flow = flow;
  conn.task = runtime::spawn(relay::relay_connection(
      relay.streams, std::move(header), std::move(chunk_receiver), relay.events, budget, id));
  conn.budget = std::move(budget);
  conn.to_stream = std::move(chunk_sender);
  conns_.emplace(id, std::move(conn));
  conn_by_flow_.emplace(flow, id);
}

void ConnectionTable::apply_event(relay::RelayEvent event, VirtualNetwork& net) {
  const auto found = conns_.find(relay::event_id(event));
  if (found == conns_.end()) return;
  Connection& conn = found->second;
  if (auto* data = std::get_if<relay::Data>(&event)) {
    conn.pending.push_back(std::move(data->bytes));
  } else if (std::holds_alternative<relay::Eof>(event)) {
    conn.stream_eof = true;
  } else {
    net.sockets.tcp(conn.socket).abort();
    conn.closed = true;
  }
}

bool pump_connection(Connection& conn, netstack::TcpSocket& socket, netstack::Instant now) {
  // (a) guest to stream, into slots reserved without waiting: a full channel leaves the bytes in
  // the receive buffer, so a slow peer closes the guest's window.
  if (conn.to_stream) {
    while (socket.recv_queue() > 0) {
      auto reserved = conn.to_stream->try_reserve();
      if (auto* error = std::get_if<runtime::ReserveError>(&reserved)) {
        if (*error == runtime::ReserveError::Closed) {
          socket.abort();
          conn.closed = true;
          conn.to_stream.reset();  // the writer is gone: nothing waits for the bytes left
        }
        break;
      }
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

void ConnectionTable::pump_and_remove(VirtualNetwork& net) {
  const netstack::Instant now = net.interface.now();
  for (auto& [id, conn] : conns_) {
    if (pump_connection(conn, net.sockets.tcp(conn.socket), now)) finished_.push_back(id);
  }
  for (ConnectionId id : finished_) remove_connection(id, net);
  finished_.clear();
}

void ConnectionTable::remove_connection(ConnectionId id, VirtualNetwork& net) {
  auto node = conns_.extract(id);
  if (node.empty()) return;
  Connection& conn = node.mapped();
  conn.task.abort();
  net.sockets.remove(conn.socket);
  conn_by_flow_.erase(conn.flow);
}

const Connection* ConnectionTable::find(ConnectionId id) const {
  const auto found = conns_.find(id);
  return found == conns_.end() ? nullptr : &found->second;
}

std::optional<ConnectionId> ConnectionTable::find(const FlowKey& flow) const {
  const auto found = conn_by_flow_.find(flow);
  if (found == conn_by_flow_.end()) return std::nullopt;
  return found->second;
}

}  // namespace tarnel::engine
