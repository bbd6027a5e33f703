// TCP sequence numbers: 32-bit values compared modulo 2^32 (RFC 9293 3.4). Two numbers are ordered
// by the sign of their 32-bit difference, which is meaningful while they lie less than 2^31 apart.
#pragma once

#include <cstdint>

namespace tarnel::netstack {

struct SeqNum {
  std::uint32_t value = 0;

  constexpr SeqNum() = default;
  constexpr explicit SeqNum(std::uint32_t v) : value(v) {}

  constexpr SeqNum operator+(std::uint32_t n) const { return SeqNum{value + n}; }
  constexpr SeqNum operator-(std::uint32_t n) const { return SeqNum{value - n}; }
  constexpr SeqNum& operator+=(std::uint32_t n) {
    value += n;
    return *this;
  }

  // Signed distance from `from` to this number.
  constexpr std::int32_t since(SeqNum from) const {
    return static_cast<std::int32_t>(value - from.value);
  }
  // Bytes from `from` up to this number; callers make sure `from` is not after it.
  constexpr std::uint32_t distance_from(SeqNum from) const { return value - from.value; }

  // start <= this < start + size
  constexpr bool in_window(SeqNum start, std::uint32_t size) const {
    return value - start.value < size;
  }

  friend constexpr bool operator==(SeqNum a, SeqNum b) { return a.value == b.value; }
  friend constexpr bool operator<(SeqNum a, SeqNum b) { return a.since(b) < 0; }
  friend constexpr bool operator>(SeqNum a, SeqNum b) { return a.since(b) > 0; }
  friend constexpr bool operator<=(SeqNum a, SeqNum b) { return a.since(b) <= 0; }
  friend constexpr bool operator>=(SeqNum a, SeqNum b) { return a.since(b) >= 0; }
};

constexpr SeqNum seq_max(SeqNum a, SeqNum b) { return a < b ? b : a; }
constexpr SeqNum seq_min(SeqNum a, SeqNum b) { return a < b ? a : b; }

}  // namespace tarnel::netstack
