#pragma once
// The frames connection's wire format, both ways: a 4-byte big-endian length, then one Ethernet
// frame without frame check sequence.

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "engine/frame_decoder.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/unix_stream.hpp"

namespace tarnel::engine {

// Cuts the inbound byte stream into frames and sends them on `frames`. Ends silently on end of
// file (also inside a record), a length of 0 or over max_frame_len, a read error, or a receiver
// that is gone; its end ends the frame channel.
runtime::Task<void> read_frames(runtime::ReadHalf link, runtime::Sender<Frame> frames);

// Scratch space of the flush, kept across passes so that a flush allocates nothing.
struct FlushBuffers {
  std::vector<std::array<std::uint8_t, 4>> length_words;
  std::vector<::iovec> pieces;
};

// Writes every queued frame, oldest first, each as its length word and its bytes, gathering up
// to max_flush_batch frames into one send. On a failed write the frame being written is released
// (with the ones written before it) and the rest stay queued.
inline constexpr std::size_t max_flush_batch = 256;
runtime::Task<runtime::Result<void>> flush_frames(runtime::WriteHalf& link,
                                                  std::deque<Frame>& tx_queue,
                                                  FlushBuffers& buffers);

}  // namespace tarnel::engine
