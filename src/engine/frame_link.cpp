#include "engine/frame_link.hpp"

#include <array>
#include <span>

namespace tarnel::engine {

namespace {

// Reads exactly buffer.size() bytes, each read asking only for the bytes still missing, so that
// nothing beyond the current record is taken from the socket.
runtime::Task<bool> read_exact(runtime::ReadHalf& link, std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = co_await link.read(buffer.subspan(done));
    if (!n || n.value() == 0) co_return false;
    done += n.value();
  }
  co_return true;
}

}  // namespace

runtime::Task<void> read_frames(runtime::ReadHalf link, runtime::Sender<Frame> frames) {
  for (;;) {
    std::array<std::uint8_t, 4> word{};
    if (!co_await read_exact(link, word)) co_return;
    const std::uint32_t len = (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                              (std::uint32_t{word[2]} << 8) | std::uint32_t{word[3]};
    if (len == 0 || len > max_frame_len) co_return;
    Frame frame(len);
    if (!co_await read_exact(link, frame)) co_return;
    if (!co_await frames.send(std::move(frame))) co_return;
  }
}

runtime::Task<runtime::Result<void>> flush_frames(runtime::WriteHalf& link,
                                                  std::deque<Frame>& tx_queue) {
  while (!tx_queue.empty()) {
    const Frame frame = std::move(tx_queue.front());
    tx_queue.pop_front();
    const auto len = static_cast<std::uint32_t>(frame.size());
    const std::array<std::uint8_t, 4> word{
        static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
        static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    if (auto r = co_await link.write_all(word); !r) co_return r;
    if (auto r = co_await link.write_all(frame); !r) co_return r;
  }
  co_return runtime::Result<void>{};
}

}  // namespace tarnel::engine
