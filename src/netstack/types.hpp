// Value types shared by every layer of the stack: addresses, endpoints, frames and stack time.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnel::netstack {

// Stack time: microseconds since the Unix epoch, always passed in by the caller.
using Instant = std::int64_t;
using Duration = std::int64_t;  // microseconds

// The units a duration is written in, so that every constant says its unit: `200 * milliseconds`.
inline constexpr Duration milliseconds = 1'000;
inline constexpr Duration seconds = 1'000 * milliseconds;
inline constexpr Duration microseconds_per_second = seconds;

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};  // network order

  constexpr std::uint32_t to_u32() const {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
           (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
  }
  static constexpr Ipv4Addr from_u32(std::uint32_t value) {
    return Ipv4Addr{{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                     static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
  }
  constexpr bool is_unspecified() const { return to_u32() == 0; }
  constexpr bool is_broadcast() const { return to_u32() == 0xFFFFFFFFu; }
  constexpr bool is_multicast() const { return (octets[0] & 0xF0) == 0xE0; }  // 224.0.0.0/4

  friend constexpr auto operator<=>(const Ipv4Addr&, const Ipv4Addr&) = default;
  // One word compare: the defaulted one goes through memcmp, on every segment's socket lookup.
  friend constexpr bool operator==(const Ipv4Addr& a, const Ipv4Addr& b) {
    return a.to_u32() == b.to_u32();
  }
};

inline constexpr Ipv4Addr ipv4_unspecified{};
inline constexpr Ipv4Addr ipv4_broadcast{{255, 255, 255, 255}};

// An address with a prefix length: the interface's own address and its subnet.
struct Ipv4Cidr {
  Ipv4Addr addr;
  std::uint8_t prefix = 0;  // 0..32

  constexpr std::uint32_t mask() const {
    return prefix == 0 ? 0u : (prefix >= 32 ? 0xFFFFFFFFu : ~0u << (32 - prefix));
  }
  constexpr bool contains(Ipv4Addr other) const {
    return ((addr.to_u32() ^ other.to_u32()) & mask()) == 0;
  }
  // The subnet's highest address, for prefixes 0 to 30; /31 and /32 have none.
  constexpr std::optional<Ipv4Addr> broadcast() const {
    if (prefix > 30) return std::nullopt;
    return Ipv4Addr::from_u32(addr.to_u32() | ~mask());
  }
  // Neither 0.0.0.0, 255.255.255.255, multicast, nor this subnet's broadcast.
  constexpr bool is_unicast(Ipv4Addr other) const {
    return !other.is_unspecified() && !other.is_broadcast() && !other.is_multicast() &&
           broadcast() != other;
  }

  friend constexpr bool operator==(const Ipv4Cidr&, const Ipv4Cidr&) = default;
};

struct MacAddr {
  std::array<std::uint8_t, 6> octets{};

  // Broadcast and multicast: the lowest bit of the first byte.
  constexpr bool is_group() const { return (octets[0] & 0x01) != 0; }

  friend constexpr bool operator==(const MacAddr&, const MacAddr&) = default;
};

inline constexpr MacAddr mac_broadcast{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

struct Endpoint {
  Ipv4Addr addr;
  std::uint16_t port = 0;

  friend constexpr auto operator<=>(const Endpoint&, const Endpoint&) = default;
};

// One Ethernet frame without frame check sequence.
using Frame = std::vector<std::uint8_t>;

inline constexpr std::size_t interface_mtu = 1514;  // the whole Ethernet frame
inline constexpr std::size_t ethernet_header_len = 14;
inline constexpr std::size_t ip_mtu = interface_mtu - ethernet_header_len;  // 1500

}  // namespace tarnel::netstack
