#include "netstack/checksum.hpp"

#include <gtest/gtest.h>

#include <random>

#include "netstack/support/frames.hpp"

namespace tarnel::netstack {
namespace {

using testing::bytes_of;
using testing::ByteVec;

// RFC 1071's definition, one 16-bit word at a time.
std::uint16_t reference_checksum(const ByteVec& bytes) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t hi = bytes[i];
    const std::uint32_t lo = i + 1 < bytes.size() ? bytes[i + 1] : 0;
    sum += (hi << 8) | lo;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

TEST(Checksum, KnownVectors) {
  struct Case {
    ByteVec bytes;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {{}, 0xFFFF},
      {bytes_of({0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0x220d},  // RFC 1071 3.
      {bytes_of({0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7}),
       0xb861},
      {bytes_of({0xff}), 0x00ff},
      {bytes_of({0xff, 0xff}), 0x0000},
      {ByteVec(64, 0xff), 0x0000},
      {bytes_of({0x01, 0x02, 0x03}), static_cast<std::uint16_t>(~0x0402 & 0xFFFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::hex(c.bytes));
    EXPECT_EQ(internet_checksum(c.bytes), c.expected);
    EXPECT_EQ(reference_checksum(c.bytes), c.expected);
  }
}

// Random lengths, start alignments and splits into pieces (odd ones included) give the same
// checksum as the word-at-a-time definition.
TEST(Checksum, PiecesAndAlignmentsMatchReference) {
  std::mt19937_64 gen(20261221);
  ByteVec storage(4096 + 16);
  for (int round = 0; round < 2000; ++round) {
    const std::size_t len = gen() % 2100;
    const std::size_t align = gen() % 8;
    for (std::size_t i = 0; i < len; ++i) storage[align + i] = static_cast<std::uint8_t>(gen());
    const ByteVec message(storage.begin() + static_cast<long>(align),
                          storage.begin() + static_cast<long>(align + len));
    const std::uint16_t expected = reference_checksum(message);
    ASSERT_EQ(internet_checksum(std::span(storage).subspan(align, len)), expected) << len;

    Checksum pieces;
    std::size_t at = 0;
    while (at < len) {
      const std::size_t piece = std::min<std::size_t>(len - at, 1 + gen() % 70);
      pieces.add(std::span(storage).subspan(align + at, piece));
      at += piece;
    }
    ASSERT_EQ(pieces.finish(), expected) << "len " << len << " round " << round;
  }
}

TEST(Checksum, PseudoHeaderEqualsSummingItsBytes) {
  const Ipv4Addr src = testing::ipv4(10, 211, 0, 2);
  const Ipv4Addr dst = testing::ipv4(93, 184, 216, 34);
  const ByteVec segment = testing::pattern(37, 5);
  Checksum with_helper;
  with_helper.add_pseudo_header(src, dst, 6, static_cast<std::uint16_t>(segment.size()));
  with_helper.add(segment);

  ByteVec flat = bytes_of({10, 211, 0, 2, 93, 184, 216, 34, 0, 6, 0, 37});
  flat.insert(flat.end(), segment.begin(), segment.end());
  EXPECT_EQ(with_helper.finish(), reference_checksum(flat));
}

TEST(Checksum, VerifyingAFilledInChecksumGivesZero) {
  ByteVec message = testing::pattern(51, 9);
  message[10] = message[11] = 0;
  const std::uint16_t sum = internet_checksum(message);
  message[10] = static_cast<std::uint8_t>(sum >> 8);
  message[11] = static_cast<std::uint8_t>(sum);
  EXPECT_EQ(internet_checksum(message), 0);
}

}  // namespace
}  // namespace tarnel::netstack
