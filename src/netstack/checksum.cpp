// The one's complement sum runs over native 64-bit words with end-around carry; the byte order
// of the words does not change a one's complement sum except by a final byte swap (RFC 1071 2.B).
#include "netstack/checksum.hpp"

#include <bit>
#include <cstring>

namespace tarnel::netstack {

namespace {

std::uint64_t load_native64(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Adds with end-around carry.
std::uint64_t add_carry(std::uint64_t sum, std::uint64_t word) {
  sum += word;
  return sum + (sum < word ? 1 : 0);
}

std::uint16_t fold(std::uint64_t sum) {
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  sum = (sum & 0xFFFFu) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t swap16(std::uint16_t value) {
  return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}

std::uint16_t add16(std::uint32_t sum, std::uint16_t value) {
  sum += value;
  return static_cast<std::uint16_t>((sum & 0xFFFFu) + (sum >> 16));
}

}  // namespace

std::uint16_t ones_complement_sum(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Four independent accumulators let the carries of neighbouring words overlap.
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  for (; n >= 32; p += 32, n -= 32) {
    a = add_carry(a, load_native64(p));
    b = add_carry(b, load_native64(p + 8));
    c = add_carry(c, load_native64(p + 16));
    d = add_carry(d, load_native64(p + 24));
  }
  for (; n >= 8; p += 8, n -= 8) a = add_carry(a, load_native64(p));
  // The tail's words stay 16-bit aligned in the message, and every 16-bit lane of the
  // accumulator counts alike once folded, so they can go in at the bottom.
  if (n >= 4) {
    std::uint32_t word;
    std::memcpy(&word, p, 4);
    b = add_carry(b, word);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t word;
    std::memcpy(&word, p, 2);
    c = add_carry(c, word);
    p += 2;
    n -= 2;
  }
  if (n == 1) {  // padded with a zero byte after it, as the RFC pads
    d = add_carry(d, std::endian::native == std::endian::little ? std::uint64_t{p[0]}
                                                                : std::uint64_t{p[0]} << 8);
  }
  const std::uint64_t sum = add_carry(add_carry(a, b), add_carry(c, d));
  const std::uint16_t folded = fold(sum);
  return std::endian::native == std::endian::little ? swap16(folded) : folded;
}

void Checksum::add(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  std::uint16_t part = ones_complement_sum(bytes);
  // A span that starts at an odd offset has its bytes in the other halves of the words.
  if (odd_) part = swap16(part);
  sum_ = add16(sum_, part);
  if (bytes.size() % 2 != 0) odd_ = !odd_;
}

void Checksum::add_u16(std::uint16_t value) { sum_ = add16(sum_, value); }

void Checksum::add_u32(std::uint32_t value) {
  add_u16(static_cast<std::uint16_t>(value >> 16));
  add_u16(static_cast<std::uint16_t>(value));
}

void Checksum::add_pseudo_header(Ipv4Addr src, Ipv4Addr dst, std::uint8_t protocol,
                                 std::uint16_t length) {
  add_u32(src.to_u32());
  add_u32(dst.to_u32());
  add_u16(protocol);
  add_u16(length);
}

std::uint16_t Checksum::finish() const { return static_cast<std::uint16_t>(~sum_ & 0xFFFFu); }

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  Checksum sum;
  sum.add(bytes);
  return sum.finish();
}

}  // namespace tarnel::netstack
