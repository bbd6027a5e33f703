#pragma once
// Stream bytes reported by a relay and not yet in the guest socket's send buffer. The chunks are
// kept as the relay made them, so appending moves a vector instead of copying bytes; the front
// piece is what is left of the oldest chunk.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace tarnel::engine {

class PendingBytes {
 public:
  void push_back(std::vector<std::uint8_t> chunk) {
    if (chunk.empty()) return;
    size_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }

  // The bytes from the front up to the end of the oldest chunk.
  std::span<const std::uint8_t> front_piece() const {
    if (chunks_.empty()) return {};
    return std::span<const std::uint8_t>(chunks_.front()).subspan(front_offset_);
  }

  void pop_front(std::size_t n) {
    size_ -= n;
    while (n > 0) {
      const std::size_t left = chunks_.front().size() - front_offset_;
      if (n < left) {
        front_offset_ += n;
        return;
      }
      n -= left;
      chunks_.pop_front();
      front_offset_ = 0;
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::deque<std::vector<std::uint8_t>> chunks_;
  std::size_t front_offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tarnel::engine
