#pragma once
// The writer task of one stream: carries the guest's chunks to the stream peer and half-closes
// the stream when the guest has finished sending.

#include <cstdint>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/unix_stream.hpp"

namespace tarnel::relay {

// Writes every chunk from `chunks` whole, in order and back to back, then shuts the write side
// down once the channel ends. A write error ends it silently: the chunks still queued are
// discarded and the channel closes, which is how the engine learns of the failure.
runtime::Task<void> write_stream(runtime::WriteHalf stream,
                                 runtime::Receiver<std::vector<std::uint8_t>> chunks);

}  // namespace tarnel::relay
