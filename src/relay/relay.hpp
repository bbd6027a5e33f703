#pragma once
// The relay task of one intercepted guest connection: opens its stream to the stream peer, sends
// the header line, takes the peer's ack byte, starts the writer task and reports the peer's bytes
// to the engine under the connection's byte budget.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "relay/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"

namespace tarnel::relay {

// Everything it has to tell goes out on `events`: zero or more Data then one Eof, or one Failed
// alone. Aborting it at any wait sends nothing more; once the ack byte has arrived the writer
// task it started goes on by itself.
runtime::Task<void> relay_connection(std::string streams, std::vector<std::uint8_t> header,
                                     runtime::Receiver<std::vector<std::uint8_t>> chunks,
                                     runtime::UnboundedSender<RelayEvent> events,
                                     std::shared_ptr<runtime::Semaphore> budget, ConnectionId id);

}  // namespace tarnel::relay
