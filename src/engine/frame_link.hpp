#pragma once
// The frames connection's wire format, both ways: a 4-byte big-endian length, then one Ethernet
// frame without frame check sequence.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/unix_stream.hpp"

namespace tarnel::engine {

using Frame = std::vector<std::uint8_t>;

inline constexpr std::size_t max_frame_len = 65536;

// Cuts the inbound byte stream into frames and sends them on `frames`. Ends silently on end of
// file (also inside a record), a length of 0 or over max_frame_len, a read error, or a receiver
// that is gone; its end ends the frame channel.
runtime::Task<void> read_frames(runtime::ReadHalf link, runtime::Sender<Frame> frames);

// Writes every queued frame, oldest first, each as its length word and its bytes. On a failed
// write the frame being written is released and the rest stay queued.
runtime::Task<runtime::Result<void>> flush_frames(runtime::WriteHalf& link,
                                                  std::deque<Frame>& tx_queue);

}  // namespace tarnel::engine
