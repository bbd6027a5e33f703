// Views over received bytes and writers that fill an outgoing frame in place.
//
// A view wraps a span that the caller has checked to be at least the view's `min_len`; its
// accessors read fields at named offsets through big-endian loads (memcpy, never a packed-struct
// cast). Everything beyond the fixed header (options, payload) is cut from the span by the
// accessors using lengths the caller has validated. Writers take a span of the exact size and
// write every field, so a zero-filled frame from the device comes out complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "netstack/types.hpp"

namespace tarnel::netstack {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline std::uint16_t load_be16(Bytes bytes, std::size_t offset) {
  std::uint8_t raw[2];
  std::memcpy(raw, bytes.data() + offset, 2);
  return static_cast<std::uint16_t>((raw[0] << 8) | raw[1]);
}
inline std::uint32_t load_be32(Bytes bytes, std::size_t offset) {
  std::uint8_t raw[4];
  std::memcpy(raw, bytes.data() + offset, 4);
  return (std::uint32_t{raw[0]} << 24) | (std::uint32_t{raw[1]} << 16) |
         (std::uint32_t{raw[2]} << 8) | std::uint32_t{raw[3]};
}
inline void store_be16(MutableBytes bytes, std::size_t offset, std::uint16_t value) {
  const std::uint8_t raw[2] = {static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value)};
  std::memcpy(bytes.data() + offset, raw, 2);
}
inline void store_be32(MutableBytes bytes, std::size_t offset, std::uint32_t value) {
  const std::uint8_t raw[4] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  std::memcpy(bytes.data() + offset, raw, 4);
}
inline MacAddr load_mac(Bytes bytes, std::size_t offset) {
  MacAddr mac;
  std::memcpy(mac.octets.data(), bytes.data() + offset, 6);
  return mac;
}
inline Ipv4Addr load_ipv4(Bytes bytes, std::size_t offset) {
  Ipv4Addr addr;
  std::memcpy(addr.octets.data(), bytes.data() + offset, 4);
  return addr;
}
inline void store_mac(MutableBytes bytes, std::size_t offset, MacAddr mac) {
  std::memcpy(bytes.data() + offset, mac.octets.data(), 6);
}
inline void store_ipv4(MutableBytes bytes, std::size_t offset, Ipv4Addr addr) {
  std::memcpy(bytes.data() + offset, addr.octets.data(), 4);
}

namespace ethertype {
inline constexpr std::uint16_t ipv4 = 0x0800;
inline constexpr std::uint16_t arp = 0x0806;
}  // namespace ethertype

namespace ip_protocol {
inline constexpr std::uint8_t icmp = 1;
inline constexpr std::uint8_t tcp = 6;
inline constexpr std::uint8_t udp = 17;
}  // namespace ip_protocol

// ---- Ethernet II ----
struct EthernetView {
  static constexpr std::size_t min_len = 14;
  Bytes bytes;

  MacAddr dst() const { return load_mac(bytes, 0); }
  MacAddr src() const { return load_mac(bytes, 6); }
  std::uint16_t ethertype() const { return load_be16(bytes, 12); }
  Bytes payload() const { return bytes.subspan(min_len); }
};
void write_ethernet_header(MutableBytes out, MacAddr dst, MacAddr src, std::uint16_t type);

// ---- ARP (RFC 826) ----
namespace arp_op {
inline constexpr std::uint16_t request = 1;
inline constexpr std::uint16_t reply = 2;
}  // namespace arp_op

struct ArpView {
  static constexpr std::size_t min_len = 8;  // the fixed part before the addresses
  static constexpr std::size_t ethernet_ipv4_len = 28;
  Bytes bytes;

  std::uint16_t hardware_type() const { return load_be16(bytes, 0); }
  std::uint16_t protocol_type() const { return load_be16(bytes, 2); }
  std::uint8_t hardware_len() const { return bytes[4]; }
  std::uint8_t protocol_len() const { return bytes[5]; }
  std::uint16_t operation() const { return load_be16(bytes, 6); }
  // The address fields below need hardware length 6 and protocol length 4.
  MacAddr sender_hardware_addr() const { return load_mac(bytes, 8); }
  Ipv4Addr sender_protocol_addr() const { return load_ipv4(bytes, 14); }
  MacAddr target_hardware_addr() const { return load_mac(bytes, 18); }
  Ipv4Addr target_protocol_addr() const { return load_ipv4(bytes, 24); }
};

struct ArpFields {
  std::uint16_t operation = 0;
  MacAddr sender_hardware_addr;
  Ipv4Addr sender_protocol_addr;
  MacAddr target_hardware_addr;
  Ipv4Addr target_protocol_addr;
};
inline constexpr std::size_t arp_frame_len = 14 + ArpView::ethernet_ipv4_len;  // 42
// Writes the 28-byte Ethernet/IPv4 ARP packet.
void write_arp(MutableBytes out, const ArpFields& fields);

// ---- IPv4 (RFC 791) ----
struct Ipv4View {
  static constexpr std::size_t min_len = 20;
  static constexpr std::uint16_t flag_dont_fragment = 0x4000;
  static constexpr std::uint16_t flag_more_fragments = 0x2000;
  static constexpr std::uint16_t fragment_offset_mask = 0x1FFF;
  Bytes bytes;

  std::uint8_t version() const { return bytes[0] >> 4; }
  std::size_t header_len() const { return static_cast<std::size_t>(bytes[0] & 0x0Fu) * 4; }
  std::uint8_t type_of_service() const { return bytes[1]; }
  std::uint16_t total_len() const { return load_be16(bytes, 2); }
  std::uint16_t identification() const { return load_be16(bytes, 4); }
  std::uint16_t flags_fragment() const { return load_be16(bytes, 6); }
  bool more_fragments() const { return (flags_fragment() & flag_more_fragments) != 0; }
  std::uint16_t fragment_offset() const { return flags_fragment() & fragment_offset_mask; }
  std::uint8_t ttl() const { return bytes[8]; }
  std::uint8_t protocol() const { return bytes[9]; }
  std::uint16_t header_checksum() const { return load_be16(bytes, 10); }
  Ipv4Addr src() const { return load_ipv4(bytes, 12); }
  Ipv4Addr dst() const { return load_ipv4(bytes, 16); }
  // These need header_len() and total_len() validated against the span.
  Bytes header() const { return bytes.first(header_len()); }
  Bytes payload() const { return bytes.subspan(header_len(), total_len() - header_len()); }
};

struct Ipv4Fields {
  std::uint16_t total_len = 0;
  std::uint8_t ttl = 64;
  std::uint8_t protocol = 0;
  Ipv4Addr src;
  Ipv4Addr dst;
};
inline constexpr std::uint8_t default_ttl = 64;
// 20 bytes: version 4, IHL 5, TOS 0, identification 0, Don't Fragment, checksum computed.
void write_ipv4_header(MutableBytes out, const Ipv4Fields& fields);

// ---- ICMP (RFC 792) ----
struct IcmpView {
  static constexpr std::size_t min_len = 8;
  Bytes bytes;

  std::uint8_t type() const { return bytes[0]; }
  std::uint8_t code() const { return bytes[1]; }
  std::uint16_t checksum() const { return load_be16(bytes, 2); }
  Bytes body() const { return bytes.subspan(min_len); }
};

namespace icmp_unreachable {
inline constexpr std::uint8_t type = 3;
inline constexpr std::uint8_t protocol = 2;
inline constexpr std::uint8_t port = 3;
}  // namespace icmp_unreachable

// ---- UDP (RFC 768) ----
struct UdpView {
  static constexpr std::size_t min_len = 8;
  Bytes bytes;

  std::uint16_t src_port() const { return load_be16(bytes, 0); }
  std::uint16_t dst_port() const { return load_be16(bytes, 2); }
  std::uint16_t length() const { return load_be16(bytes, 4); }
  std::uint16_t checksum() const { return load_be16(bytes, 6); }
  // Needs length() validated against the span.
  Bytes datagram() const { return bytes.first(length()); }
  Bytes payload() const { return bytes.subspan(min_len, length() - min_len); }
};
// Writes the 8-byte header with checksum 0; the caller fills the checksum over the datagram.
void write_udp_header(MutableBytes out, std::uint16_t src_port, std::uint16_t dst_port,
                      std::uint16_t length);

// ---- TCP header fields (RFC 9293 3.1) ----
struct TcpView {
  static constexpr std::size_t min_len = 20;
  Bytes bytes;

  std::uint16_t src_port() const { return load_be16(bytes, 0); }
  std::uint16_t dst_port() const { return load_be16(bytes, 2); }
  std::uint32_t seq() const { return load_be32(bytes, 4); }
  std::uint32_t ack() const { return load_be32(bytes, 8); }
  std::size_t header_len() const { return static_cast<std::size_t>(bytes[12] >> 4) * 4; }
  std::uint8_t flags() const { return bytes[13]; }
  std::uint16_t window() const { return load_be16(bytes, 14); }
  std::uint16_t checksum() const { return load_be16(bytes, 16); }
  std::uint16_t urgent_pointer() const { return load_be16(bytes, 18); }
  // These need header_len() validated against the span.
  Bytes options() const { return bytes.subspan(min_len, header_len() - min_len); }
  Bytes payload() const { return bytes.subspan(header_len()); }
};

struct TcpHeaderFields {
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
  std::size_t options_len = 0;  // a multiple of 4, at most 40
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
};
// Writes the 20-byte fixed header with checksum 0 and urgent pointer 0.
void write_tcp_header(MutableBytes out, const TcpHeaderFields& fields);

}  // namespace tarnel::netstack
