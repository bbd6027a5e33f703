// Feeds an arbitrary byte stream to the inbound frame decoder in arbitrary read sizes. The frames
// that come out, and where the decoder stops, must be exactly what a plain reference parse of the
// stream says: every complete record with a length of 1 to max_frame_len becomes a frame, a bad
// length stops the decoder right after its word, and end of file anywhere else ends it.
//
// Input: two bytes that choose the read sizes, then the stream itself.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "engine/frame_decoder.hpp"

namespace {

using namespace tarnel::engine;

void require(bool ok) {
  if (!ok) std::abort();
}

enum class End { Eof, EofMidRecord, BadLength };

struct Parse {
  std::vector<std::span<const std::uint8_t>> frames;
  End end = End::Eof;
  std::size_t consumed = 0;  // bytes taken from the stream
};

Parse reference(std::span<const std::uint8_t> stream) {
  Parse p;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t left = stream.size() - pos;
    if (left < 4) {
      p.end = left == 0 ? End::Eof : End::EofMidRecord;
      p.consumed = stream.size();
      return p;
    }
    const std::uint32_t len =
        (std::uint32_t{stream[pos]} << 24) | (std::uint32_t{stream[pos + 1]} << 16) |
        (std::uint32_t{stream[pos + 2]} << 8) | std::uint32_t{stream[pos + 3]};
    if (len == 0 || len > max_frame_len) {
      p.end = End::BadLength;
      p.consumed = pos + 4;
      return p;
    }
    if (left - 4 < len) {
      p.end = End::EofMidRecord;
      p.consumed = stream.size();
      return p;
    }
    p.frames.push_back(stream.subspan(pos + 4, len));
    pos += 4 + len;
  }
}

// Read sizes from a small generator: a cap chosen by the first byte, sizes below it drawn from
// both bytes. A size of 0 is a read that brought nothing yet (the decoder must not move).
class ReadSizes {
 public:
  ReadSizes(std::uint8_t a, std::uint8_t b) : state_(0x9E3779B9u ^ (a * 0x01000193u) ^ b) {
    static constexpr std::size_t caps[] = {1, 2, 3, 4, 5, 17, 64, 1500, 70000};
    cap_ = caps[a % std::size(caps)];
  }
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_ % (cap_ + 1);
  }

 private:
  std::uint32_t state_;
  std::size_t cap_;
};

Parse decode(std::span<const std::uint8_t> stream, ReadSizes sizes) {
  Parse p;
  FrameDecoder decoder;
  std::size_t pos = 0;
  // Every read of at least one byte moves the stream on, and at most one in four reads is
  // empty in a row, so this bound is never reached by a working decoder.
  for (std::size_t reads = 0; reads < 8 * (stream.size() + 2); ++reads) {
    const std::span<std::uint8_t> want = decoder.want();
    require(!want.empty() && !decoder.stopped());
    if (pos == stream.size()) {
      p.end = decoder.mid_record() ? End::EofMidRecord : End::Eof;
      p.consumed = pos;
      return p;
    }
    std::size_t n = std::min({want.size(), stream.size() - pos, sizes.next()});
    if (n == 0 && reads % 4 == 3) n = 1;
    std::memcpy(want.data(), stream.data() + pos, n);
    pos += n;
    const bool was_mid = decoder.mid_record();
    const DecodeStep step = decoder.advance(n);
    if (n == 0) require(step == DecodeStep::More && decoder.mid_record() == was_mid);
    if (step == DecodeStep::BadLength) {
      require(decoder.stopped() && decoder.want().empty());
      p.end = End::BadLength;
      p.consumed = pos;
      return p;
    }
    if (step == DecodeStep::FrameReady) {
      require(decoder.want().empty());
      const Frame frame = decoder.take_frame();
      require(frame.capacity() == frame.size());
      // Compared where it lies in the stream: the bytes must be the frame's, not a copy's.
      const std::size_t start = pos - frame.size();
      require(std::equal(frame.begin(), frame.end(), stream.begin() + static_cast<long>(start)));
      p.frames.push_back(stream.subspan(start, frame.size()));
      require(!decoder.mid_record());
    }
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  const Parse want = reference(stream);
  const Parse got = decode(stream, ReadSizes(data[0], data[1]));
  require(got.end == want.end);
  require(got.consumed == want.consumed);
  require(got.frames.size() == want.frames.size());
  for (std::size_t i = 0; i < got.frames.size(); ++i) {
    require(got.frames[i].data() == want.frames[i].data() &&
            got.frames[i].size() == want.frames[i].size());
  }
  return 0;
}
