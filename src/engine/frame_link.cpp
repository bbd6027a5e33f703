#include "engine/frame_link.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "engine/frame_decoder.hpp"

namespace tarnel::engine {

// Each read asks the decoder where to land, which is only the bytes still missing from the
// current length word or frame, so nothing beyond the record is taken from the socket.
runtime::Task<void> read_frames(runtime::ReadHalf link, runtime::Sender<Frame> frames) {
  FrameDecoder decoder;
  for (;;) {
    auto n = co_await link.read(decoder.want());
    if (!n || n.value() == 0) co_return;
    const DecodeStep step = decoder.advance(n.value());
    if (step == DecodeStep::BadLength) co_return;
    if (step == DecodeStep::FrameReady && !co_await frames.send(decoder.take_frame())) co_return;
  }
}

runtime::Task<runtime::Result<void>> flush_frames(runtime::WriteHalf& link,
                                                  std::deque<Frame>& tx_queue,
                                                  FlushBuffers& buffers) {
  while (!tx_queue.empty()) {
    const std::size_t count = std::min(tx_queue.size(), max_flush_batch);
    buffers.length_words.resize(count);
    buffers.pieces.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const auto len = static_cast<std::uint32_t>(tx_queue[i].size());
      buffers.length_words[i] = {
          static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
      buffers.pieces.push_back({buffers.length_words[i].data(), 4});
      buffers.pieces.push_back({tx_queue[i].data(), tx_queue[i].size()});
    }
    // Written pieces are passed over; a piece written in part is trimmed to its rest.
    std::size_t next = 0;
    while (next < buffers.pieces.size()) {
      auto written = co_await link.write_vectored(std::span(buffers.pieces).subspan(next));
      if (!written || written.value() == 0) {
        // The frame being written goes, with those before it; the rest stay queued.
        const std::size_t started = next / 2 + 1;
        tx_queue.erase(tx_queue.begin(),
                       tx_queue.begin() + static_cast<std::ptrdiff_t>(std::min(started, count)));
        if (!written) co_return written.error();
        co_return runtime::Error::write_zero();
      }
      for (std::size_t n = written.value(); n > 0;) {
        ::iovec& piece = buffers.pieces[next];
        const std::size_t taken = std::min(n, piece.iov_len);
        piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + taken;
        piece.iov_len -= taken;
        n -= taken;
        if (piece.iov_len == 0) ++next;
      }
    }
    tx_queue.erase(tx_queue.begin(), tx_queue.begin() + static_cast<std::ptrdiff_t>(count));
  }
  co_return runtime::Result<void>{};
}

}  // namespace tarnel::engine
