#include "engine/frame_decoder.hpp"

#include <cassert>
#include <utility>

namespace tarnel::engine {

std::span<std::uint8_t> FrameDecoder::want() {
  switch (state_) {
    case State::Word:
      return std::span<std::uint8_t>(word_).subspan(done_);
    case State::Body:
      return std::span<std::uint8_t>(frame_).subspan(done_);
    case State::Ready:
    case State::Stopped:
      break;
  }
  return {};
}

DecodeStep FrameDecoder::advance(std::size_t n) {
  assert(n <= want().size());
  done_ += n;
  switch (state_) {
    case State::Word:
      return done_ == word_.size() ? word_complete() : DecodeStep::More;
    case State::Body:
      if (done_ < frame_.size()) return DecodeStep::More;
      state_ = State::Ready;
      return DecodeStep::FrameReady;
    case State::Ready:
      return DecodeStep::FrameReady;
    case State::Stopped:
      break;
  }
  return DecodeStep::BadLength;
}

DecodeStep FrameDecoder::word_complete() {
  // Unsigned throughout: a word with its top bit set is a large length, not a negative one.
  const std::uint32_t len = (std::uint32_t{word_[0]} << 24) | (std::uint32_t{word_[1]} << 16) |
                            (std::uint32_t{word_[2]} << 8) | std::uint32_t{word_[3]};
  done_ = 0;
  if (len == 0 || len > max_frame_len) {
    state_ = State::Stopped;
    return DecodeStep::BadLength;
  }
  frame_ = Frame(len);
  state_ = State::Body;
  return DecodeStep::More;
}

Frame FrameDecoder::take_frame() {
  assert(state_ == State::Ready);
  state_ = State::Word;
  done_ = 0;
  return std::exchange(frame_, Frame{});
}

}  // namespace tarnel::engine
