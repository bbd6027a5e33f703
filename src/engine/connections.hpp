#pragma once
// The connection table: every intercepted guest TCP connection, found by its id and by its
// 4-tuple. It sets up a connection for each SYN of a new 4-tuple, applies the relays' events to
// their connections, and runs the pump over those that may have something to do, removing those
// that are finished.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/fake_dns.hpp"
#include "engine/pump.hpp"
#include "engine/virtual_network.hpp"
#include "netstack/tcp/socket.hpp"
#include "relay/types.hpp"
#include "runtime/channel.hpp"

namespace tarnel::engine {

using relay::ConnectionId;

inline constexpr std::size_t tcp_buffer_size = 262144;
inline constexpr netstack::Duration keep_alive_interval = 60 * netstack::microseconds_per_second;
// How often, in stack time, the pump visits every connection and not only those with news (see
// pump_and_remove): what a writer does to its channel (stop on an error) reaches no poll and no
// event, and waits at most this long to be seen while the loop is busy.
inline constexpr netstack::Duration pump_sweep_interval = 100 * netstack::milliseconds;

// The guest socket of an intercepted connection, listening for exactly this 4-tuple's SYN.
netstack::TcpSocket make_guest_socket(const FlowKey& flow);

// What setting up a connection needs from the rest of the engine.
struct RelayContext {
  const std::string& streams;
  runtime::UnboundedSender<relay::RelayEvent>& events;
};

// The step numbers are those of the pass described at the top of main_loop.cpp.
class ConnectionTable {
 public:
  // Step 4: sets up a connection for every SYN of a new 4-tuple, then moves every frame to the
  // stack's receive queue.
  void intercept_frames(std::vector<netstack::Frame>& frame_batch, VirtualNetwork& net,
                        const FakeDns& fake_dns, const RelayContext& relay);
  // Step 5: applies one relay event to its connection; an event for a removed id is dropped.
  void apply_event(relay::RelayEvent event, VirtualNetwork& net);
  // Steps 8 and 9: pumps the connections that may have something to do, then removes the
  // finished ones. Those are the ones a poll visited since the last pump, those with an event or
  // set up since, and those the last pump left with bytes still to move or a reset to wait for;
  // every connection once pump_sweep_interval has passed since the last visit of all of them.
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
  void pump_one(ConnectionId id, Connection& conn, VirtualNetwork& net, netstack::Instant now);

  std::vector<ConnectionId> finished_;
  std::vector<ConnectionId> conn_by_socket_;  // by socket handle; 0 for none
  std::vector<ConnectionId> due_;             // to pump at the next pump_and_remove
  std::vector<ConnectionId> pumping_;
  std::vector<netstack::SocketHandle> visited_;
  std::optional<netstack::Instant> last_sweep_;
};

}  // namespace tarnel::engine
