#pragma once
// The connection table: every intercepted guest TCP connection, found by its id and by its
// 4-tuple; the interception of SYNs on the raw frames, ahead of the stack; the relay events; and
// the pump that moves bytes between each guest socket and its relay.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/fake_dns.hpp"
#include "engine/pending_bytes.hpp"
#include "engine/virtual_network.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/tcp/socket.hpp"
#include "relay/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace tarnel::engine {

using relay::ConnectionId;
using relay::FlowKey;
using Chunk = std::vector<std::uint8_t>;

inline constexpr std::size_t tcp_buffer_size = 262144;
inline constexpr std::size_t to_stream_capacity = 64;
inline constexpr std::size_t budget_permits = 1048576;
inline constexpr netstack::Duration keep_alive_interval = 60 * netstack::microseconds_per_second;
// How long a record waits for the reset of its aborted socket when the guest's hardware address is
// unknown: the socket tries again after its 1 s hold, behind an ARP request.
inline constexpr netstack::Duration reset_grace = 3 * netstack::microseconds_per_second;

// Members are declared so that releasing a record drops the to-stream sender first, then the
// pending bytes, the budget share and the relay's handle (which does not abort the relay).
struct Connection {
  netstack::SocketHandle socket = 0;
  FlowKey flow;
  bool stream_eof = false;  // the relay reported Eof
  bool closed = false;      // the engine closed or aborted the guest socket
  std::optional<netstack::Instant> reset_deadline;  // set while the socket's reset waits to go
  runtime::JoinHandle task;
  std::shared_ptr<runtime::Semaphore> budget;
  PendingBytes pending;
  std::optional<runtime::Sender<Chunk>> to_stream;
};

// What setting up a connection needs from the rest of the engine.
struct RelayContext {
  const std::string& streams;
  runtime::UnboundedSender<relay::RelayEvent>& events;
};

class ConnectionTable {
 public:
  // Step 4 of a pass: sets up a connection for every SYN of a new 4-tuple, then moves every frame
  // to the stack's receive queue.
  void intercept_frames(std::vector<netstack::Frame>& frame_batch, VirtualNetwork& net,
                        const FakeDns& fake_dns, const RelayContext& relay);
  // Step 5: applies one relay event to its connection; an event for a removed id is dropped.
  void apply_event(relay::RelayEvent event, VirtualNetwork& net);
  // Steps 8 and 9: pumps every connection, then removes the finished ones.
  void pump_and_remove(VirtualNetwork& net);

  std::size_t size() const { return conns_.size(); }
  const Connection* find(ConnectionId id) const;
  std::optional<ConnectionId> find(const FlowKey& flow) const;

 private:
  void open_connection(const FlowKey& flow, VirtualNetwork& net, const FakeDns& fake_dns,
                       const RelayContext& relay);
  void remove_connection(ConnectionId id, VirtualNetwork& net);

  std::unordered_map<ConnectionId, Connection> conns_;
  std::unordered_map<FlowKey, ConnectionId, relay::FlowKeyHash> conn_by_flow_;
  ConnectionId next_conn_id_ = 1;
  std::vector<ConnectionId> finished_;
};

// The 4-tuple of a TCP SYN without ACK in an Ethernet frame, or nothing. Reads a few bytes at
// fixed offsets; checks no checksum.
std::optional<FlowKey> syn_flow(std::span<const std::uint8_t> frame);

// One connection's pump at stack time `now` (that of the pass's poll); true when it is finished.
bool pump_connection(Connection& conn, netstack::TcpSocket& socket, netstack::Instant now);

}  // namespace tarnel::engine
