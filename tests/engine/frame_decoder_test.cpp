// The inbound record logic: streams of records cut at every read size give exactly the frames
// the stream holds, and the decoder stops at a bad length without asking for another byte.

#include "engine/frame_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace tarnel::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes word(std::uint32_t len) {
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

Bytes filler(std::size_t len, std::uint8_t seed) {
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

Bytes record(const Bytes& frame) {
  Bytes out = word(static_cast<std::uint32_t>(frame.size()));
  std::ranges::copy(frame, std::back_inserter(out));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

enum class End { Eof, EofMidRecord, BadLength };

struct Outcome {
  std::vector<Frame> frames;
  End end = End::Eof;
  std::size_t consumed = 0;  // bytes the decoder asked for and got
};

// Feeds `stream` as a reader would: each read gives at most `read_size` bytes of what the
// decoder wants; the stream's end is end of file.
Outcome run(const Bytes& stream, std::size_t read_size) {
  Outcome out;
  FrameDecoder decoder;
  for (std::size_t reads = 0; reads <= stream.size() + 1; ++reads) {
    const std::span<std::uint8_t> want = decoder.want();
    EXPECT_FALSE(want.empty());
    const std::size_t n = std::min({want.size(), read_size, stream.size() - out.consumed});
    if (n == 0) {
      out.end = decoder.mid_record() ? End::EofMidRecord : End::Eof;
      return out;
    }
    std::memcpy(want.data(), stream.data() + out.consumed, n);
    out.consumed += n;
    const DecodeStep step = decoder.advance(n);
    if (step == DecodeStep::BadLength) {
      EXPECT_TRUE(decoder.stopped());
      EXPECT_TRUE(decoder.want().empty());
      out.end = End::BadLength;
      return out;
    }
    if (step == DecodeStep::FrameReady) {
      out.frames.push_back(decoder.take_frame());
      EXPECT_EQ(out.frames.back().capacity(), out.frames.back().size());
    }
  }
  ADD_FAILURE() << "decoder made no progress";
  return out;
}

struct Case {
  std::string name;
  Bytes stream;
  std::vector<Frame> frames;
  End end;
  std::size_t consumed;
};

std::vector<Case> cases() {
  const Bytes one = filler(1, 9);
  const Bytes biggest = filler(max_frame_len, 3);
  const Bytes a = filler(60, 1), b = filler(1514, 2), c = filler(1600, 5);
  const Bytes trailer = filler(10, 4);
  return {
      {"empty stream", {}, {}, End::Eof, 0},
      {"length 0", cat({word(0), trailer}), {}, End::BadLength, 4},
      {"length 1", record(one), {one}, End::Eof, 5},
      {"length 65536", record(biggest), {biggest}, End::Eof, 4 + max_frame_len},
      {"length 65537", cat({word(65537), trailer}), {}, End::BadLength, 4},
      {"length 0xFFFFFFFF", cat({word(0xFFFFFFFF), trailer}), {}, End::BadLength, 4},
      {"top bit set", cat({word(0x80000010), trailer}), {}, End::BadLength, 4},
      {"eof in the word", {0x00, 0x00}, {}, End::EofMidRecord, 2},
      {"eof in a later word", cat({record(a), {0x00}}), {a}, End::EofMidRecord, 65},
      {"eof in the frame",
       cat({record(a), word(100), filler(99, 0)}),
       {a},
       End::EofMidRecord,
       64 + 4 + 99},
      {"several records",
       cat({record(a), record(b), record(one), record(c)}),
       {a, b, one, c},
       End::Eof,
       4 * 4 + 60 + 1514 + 1 + 1600},
      {"bad length after frames",
       cat({record(a), record(b), word(0), record(c)}),
       {a, b},
       End::BadLength,
       8 + 60 + 1514 + 4},
  };
}

TEST(FrameDecoder, CutsStreamsIntoFramesAtEveryReadSize) {
  for (const Case& c : cases()) {
    for (const std::size_t read_size : {std::size_t{1}, std::size_t{3}, std::size_t{4},
                                        std::size_t{1000}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(read_size));
      const Outcome out = run(c.stream, read_size);
      EXPECT_EQ(out.frames, c.frames);
      EXPECT_EQ(out.end, c.end);
      EXPECT_EQ(out.consumed, c.consumed);
    }
  }
}

TEST(FrameDecoder, AsksOnlyForTheBytesStillMissing) {
  FrameDecoder decoder;
  EXPECT_EQ(decoder.want().size(), 4u);
  const Bytes w = word(10);
  std::memcpy(decoder.want().data(), w.data(), 3);
  EXPECT_EQ(decoder.advance(3), DecodeStep::More);
  ASSERT_EQ(decoder.want().size(), 1u);
  decoder.want()[0] = w[3];
  EXPECT_EQ(decoder.advance(1), DecodeStep::More);
  EXPECT_EQ(decoder.want().size(), 10u);
  EXPECT_TRUE(std::all_of(decoder.want().begin(), decoder.want().end(),
                          [](std::uint8_t x) { return x == 0; }));
  EXPECT_EQ(decoder.advance(6), DecodeStep::More);
  EXPECT_EQ(decoder.want().size(), 4u);
  EXPECT_EQ(decoder.advance(4), DecodeStep::FrameReady);
  EXPECT_TRUE(decoder.want().empty());  // until the frame is taken
  EXPECT_EQ(decoder.take_frame().size(), 10u);
  EXPECT_EQ(decoder.want().size(), 4u);
  EXPECT_FALSE(decoder.mid_record());
}

}  // namespace
}  // namespace tarnel::engine
