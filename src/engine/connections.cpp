// Interception works on the raw frame, ahead of the stack: a SYN of a new 4-tuple gets a socket
// listening on exactly its destination (and taking only that 4-tuple's SYN) before the frame
// reaches the receive queue, so the poll that follows finds a socket that answers it. The relay
// starts at once and does not wait for the handshake.

#include "engine/connections.hpp"

#include <memory>
#include <variant>

#include "engine/syn_flow.hpp"
#include "relay/relay.hpp"
#include "relay/stream_header.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace tarnel::engine {

netstack::TcpSocket make_guest_socket(const FlowKey& flow) {
  netstack::TcpSocket socket(tcp_buffer_size, tcp_buffer_size);
  socket.set_keep_alive(keep_alive_interval);
  socket.set_nagle(false);
  // Only this 4-tuple's SYN: a listener left behind by a SYN the stack discarded must not take
  // the SYN of another source to the same destination, which would run under this header line.
  socket.listen(flow.dst(), flow.src());
  return socket;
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
  netstack::TcpSocket socket = make_guest_socket(flow);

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
