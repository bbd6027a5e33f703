#pragma once
// The byte pattern the guest tests send: every 8-byte word is a hash of its index, so no stretch
// of the stream repeats and a segment delivered at the wrong offset changes both the digest and
// the bytes at that offset.

#include <cstdint>
#include <span>

#include "netstack/rng.hpp"

namespace tarnel::guest {

inline std::uint64_t pattern_word(std::uint64_t index) {
  return netstack::mix64(index * 0x9e3779b97f4a7c15ULL + 0x74616e6cULL);
}

inline std::uint8_t pattern_byte(std::uint64_t i) {
  return static_cast<std::uint8_t>(pattern_word(i >> 3) >> (8 * (i & 7)));
}

// Fills `out` with the pattern's bytes from stream offset `offset` on.
inline void fill_pattern(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t k = 0;
  for (; k < out.size() && ((offset + k) & 7) != 0; ++k) out[k] = pattern_byte(offset + k);
  for (; k + 8 <= out.size(); k += 8) {
    std::uint64_t word = pattern_word((offset + k) >> 3);
    for (int b = 0; b < 8; ++b) out[k + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  for (; k < out.size(); ++k) out[k] = pattern_byte(offset + k);
}

}  // namespace tarnel::guest
