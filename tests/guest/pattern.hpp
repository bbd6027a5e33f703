#pragma once
// The byte pattern the guest tests send: byte i of a stream depends on i's high bits too, so a
// segment delivered at the wrong offset changes the digest.

#include <cstdint>
#include <span>

namespace tarnel::guest {

inline std::uint8_t pattern_byte(std::uint64_t i) {
  return static_cast<std::uint8_t>((i * 0x9e3779b1ULL + (i >> 13)) >> 11);
}

// Fills `out` with the pattern's bytes from stream offset `offset` on.
inline void fill_pattern(std::uint64_t offset, std::span<std::uint8_t> out) {
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = pattern_byte(offset + k);
}

}  // namespace tarnel::guest
