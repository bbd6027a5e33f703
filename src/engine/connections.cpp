// Interception works on the raw frame, ahead of the stack: a SYN of a new 4-tuple gets a socket
// listening on exactly its destination (and taking only that 4-tuple's SYN) before the frame
// reaches the receive queue, so the poll that follows finds a socket that answers it. The relay
// starts at once and does not wait for the handshake.

#include "engine/connections.hpp"

#include <algorithm>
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
  const netstack::SocketHandle handle = conn.socket;
  conns_.emplace(id, std::move(conn));
  conn_by_flow_.emplace(flow, id);
  if (handle >= conn_by_socket_.size()) conn_by_socket_.resize(handle + 1);
  conn_by_socket_[handle] = id;
  due_.push_back(id);
}

void ConnectionTable::apply_event(relay::RelayEvent event, VirtualNetwork& net) {
  const auto found = conns_.find(relay::event_id(event));
  if (found == conns_.end()) return;
  Connection& conn = found->second;
  due_.push_back(found->first);
  if (auto* data = std::get_if<relay::Data>(&event)) {
    conn.pending.push_back(std::move(data->bytes));
  } else if (std::holds_alternative<relay::Eof>(event)) {
    conn.stream_eof = true;
  } else {
    net.sockets.tcp(conn.socket).abort();
    conn.closed = true;
  }
}

// A connection no poll visited, with no event and nothing left over, has nothing for the pump:
// its socket's state and buffers are as the last pump left them, and so is its pending buffer.
// Only its to-stream channel may have changed (the writer took chunks, or stopped), and the
// sweep is there for that.
void ConnectionTable::pump_and_remove(VirtualNetwork& net) {
  const netstack::Instant now = net.interface.now();
  visited_.clear();
  net.sockets.take_visited(visited_);
  pumping_.swap(due_);
  due_.clear();
  // A clock that went back starts the sweeps over.
  if (!last_sweep_ || now < *last_sweep_ || now - *last_sweep_ >= pump_sweep_interval) {
    last_sweep_ = now;
    for (auto& [id, conn] : conns_) pump_one(id, conn, net, now);
  } else {
    for (const netstack::SocketHandle handle : visited_) {
      if (handle < conn_by_socket_.size() && conn_by_socket_[handle] != 0) {
        pumping_.push_back(conn_by_socket_[handle]);
      }
    }
    std::sort(pumping_.begin(), pumping_.end());
    pumping_.erase(std::unique(pumping_.begin(), pumping_.end()), pumping_.end());
    for (const ConnectionId id : pumping_) {
      if (auto found = conns_.find(id); found != conns_.end()) {
        pump_one(id, found->second, net, now);
      }
    }
  }
  pumping_.clear();
  for (ConnectionId id : finished_) remove_connection(id, net);
  finished_.clear();
}

void ConnectionTable::pump_one(ConnectionId id, Connection& conn, VirtualNetwork& net,
                               netstack::Instant now) {
  netstack::TcpSocket& socket = net.sockets.tcp(conn.socket);
  if (pump_connection(conn, socket, now)) {
    finished_.push_back(id);
    return;
  }
  // Left over for the next pump: bytes that found the channel full or the send buffer full, and
  // a reset still waiting to go, none of which needs a poll or an event to move on.
  if ((conn.to_stream && socket.recv_queue() > 0) || !conn.pending.empty() || conn.reset_deadline) {
    due_.push_back(id);
  }
}

void ConnectionTable::remove_connection(ConnectionId id, VirtualNetwork& net) {
  auto node = conns_.extract(id);
  if (node.empty()) return;
  Connection& conn = node.mapped();
  conn.task.abort();
  conn_by_socket_[conn.socket] = 0;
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
