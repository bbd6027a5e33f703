#pragma once
// An intercepted connection's record and the pump that moves its bytes, once a pass, between the
// guest socket and the relay: guest bytes onto the to-stream channel, stream bytes from `pending`
// into the socket, the close after the stream's end, and whether the record is finished.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/pending_bytes.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/tcp/socket.hpp"
#include "netstack/types.hpp"
#include "relay/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace tarnel::engine {

using relay::FlowKey;
using Chunk = std::vector<std::uint8_t>;

inline constexpr std::size_t to_stream_capacity = 64;
inline constexpr std::size_t budget_permits = 1048576;
// How long a record waits for the reset of its aborted socket when the guest's hardware address is
// unknown: the socket tries again after its 1 s hold, behind an ARP request.
inline constexpr netstack::Duration reset_grace = 3 * netstack::microseconds_per_second;

// Members are declared so that releasing a record drops the to-stream sender first, then the
// pending bytes, the budget share and the relay's handle (which does not abort the relay).
struct Connection {
  netstack::SocketHandle socket = 0;
  FlowKey flow;
  bool stream_eof = false;                          // the relay reported Eof
  bool closed = false;                              // the engine closed or aborted the guest socket
  std::optional<netstack::Instant> reset_deadline;  // set while the socket's reset waits to go
  runtime::JoinHandle task;
  std::shared_ptr<runtime::Semaphore> budget;
  PendingBytes pending;
  std::optional<runtime::Sender<Chunk>> to_stream;
};

// One connection's pump at stack time `now` (that of the pass's poll); true when it is finished.
bool pump_connection(Connection& conn, netstack::TcpSocket& socket, netstack::Instant now);

}  // namespace tarnel::engine
