#pragma once
// The inbound frame link's record logic, without any I/O: the byte stream is a sequence of
// records, each a 4-byte big-endian length L (1 to max_frame_len) and then L bytes of frame.
//
// The decoder owns the buffer each read lands in. `want()` is exactly the part of the current
// length word or frame still missing, so a reader that reads into it never takes a byte beyond
// the record (no read-ahead); `advance(n)` records that n bytes arrived there. When a length
// word completes with an accepted length, the frame is allocated once at exactly that length,
// zero-filled; when the frame completes, `advance` says so and `take_frame()` hands it over.
// A length of 0 or over max_frame_len stops the decoder for good: `want()` is empty from then
// on and nothing after the length word is asked for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnel::engine {

using Frame = std::vector<std::uint8_t>;

inline constexpr std::size_t max_frame_len = 65536;
inline constexpr std::size_t frame_length_word_size = 4;

enum class DecodeStep {
  More,        // the record is not complete yet: read into want() again
  FrameReady,  // a frame is complete: take_frame()
  BadLength,   // the length word was 0 or over max_frame_len: the link ends here
};

class FrameDecoder {
 public:
  // Where the next bytes go: the rest of the length word or of the frame. Empty once stopped,
  // and while a completed frame waits to be taken.
  std::span<std::uint8_t> want();
  // n bytes, at most want().size(), have been written at the front of want().
  DecodeStep advance(std::size_t n);
  // The completed frame; the decoder goes on with the next length word.
  Frame take_frame();

  bool stopped() const { return state_ == State::Stopped; }
  // Whether part of a record has arrived (end of file here loses it).
  bool mid_record() const { return done_ != 0 || state_ == State::Body; }

 private:
  enum class State { Word, Body, Ready, Stopped };

  DecodeStep word_complete();

  State state_ = State::Word;
  std::array<std::uint8_t, frame_length_word_size> word_{};
  Frame frame_;
  std::size_t done_ = 0;  // bytes of the current word or frame already in place
};

}  // namespace tarnel::engine
