// The Internet checksum (RFC 1071): a one's complement sum of 16-bit big-endian words.
//
// `Checksum` accumulates over any number of spans, of any length and alignment, so that a TCP
// segment's header, options and payload pieces can be summed where they lie. Each span is summed
// in one pass over 64-bit native words; the folded result is brought to network order and, when
// the span began at an odd byte of the whole message, byte-swapped (a one's complement sum
// rotates with its words).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/types.hpp"

namespace tarnel::netstack {

// The folded (not complemented) 16-bit one's complement sum of `bytes`, as if they started at an
// even offset; an odd last byte counts as the high byte of a word padded with zero.
std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes);

class Checksum {
 public:
  void add(std::span<const std::uint8_t> bytes);
  void add_u16(std::uint16_t value);  // one big-endian word; only at an even offset
  void add_u32(std::uint32_t value);
  // RFC 9293 3.1 / RFC 768: source, destination, zero, protocol, upper-layer length.
  void add_pseudo_header(Ipv4Addr src, Ipv4Addr dst, std::uint8_t protocol, std::uint16_t length);
  // The value to put in the checksum field (complemented sum). A message whose checksum field
  // is already filled in gives 0 when it is correct.
  std::uint16_t finish() const;

 private:
  std::uint32_t sum_ = 0;
  bool odd_ = false;  // an odd number of bytes has been added so far
};

// The checksum of one contiguous span, as written into a header.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

}  // namespace tarnel::netstack
