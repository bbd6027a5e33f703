// Builders for crafted frames (Ethernet, ARP, IPv4, ICMP, UDP, TCP) with correct lengths and
// checksums by default and a knob to break each field, and a decoder for the frames the stack
// sends. Specs are aggregates meant for designated initialisers:
//   udp_frame({.dst = gateway_ip}, {.dst_port = 53, .payload = query});
#pragma once

// GCC 12 warns about members left to their defaults even in designated initialisers, which is
// how every builder argument below is meant to be written.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "netstack/types.hpp"
#include "netstack/wire.hpp"

namespace tarnel::netstack::testing {

using ByteVec = std::vector<std::uint8_t>;

constexpr Ipv4Addr ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return Ipv4Addr{{a, b, c, d}};
}

inline constexpr MacAddr gateway_mac{{0x02, 0x74, 0x61, 0x72, 0x6e, 0x01}};
inline constexpr MacAddr guest_mac{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
inline constexpr Ipv4Addr gateway_ip = ipv4(10, 211, 0, 1);
inline constexpr Ipv4Addr guest_ip = ipv4(10, 211, 0, 2);

struct EthernetSpec {
  MacAddr dst = gateway_mac;
  MacAddr src = guest_mac;
  std::uint16_t ethertype = ethertype::ipv4;
};
Frame ethernet_frame(const EthernetSpec& eth, const ByteVec& payload);

struct ArpSpec {
  EthernetSpec eth{mac_broadcast, guest_mac, ethertype::arp};
  std::uint16_t hardware_type = 1;
  std::uint16_t protocol_type = ethertype::ipv4;
  std::uint8_t hardware_len = 6;
  std::uint8_t protocol_len = 4;
  std::uint16_t operation = arp_op::request;
  MacAddr sender_mac = guest_mac;
  Ipv4Addr sender_ip = guest_ip;
  MacAddr target_mac{};
  Ipv4Addr target_ip = gateway_ip;
  std::optional<std::size_t> truncate_to;  // cut the ARP part to this many bytes
  std::size_t padding = 0;                 // trailing bytes after the ARP part
};
Frame arp_frame(const ArpSpec& arp);

struct Ipv4Spec {
  EthernetSpec eth{};
  Ipv4Addr src = guest_ip;
  Ipv4Addr dst = gateway_ip;
  std::uint8_t protocol = ip_protocol::udp;
  std::uint8_t ttl = 64;
  std::uint8_t tos = 0;
  std::uint16_t identification = 0x1234;
  std::uint16_t flags_fragment = Ipv4View::flag_dont_fragment;
  std::uint8_t version = 4;
  ByteVec options;  // after the 20 bytes; IHL follows unless `ihl` is set
  std::optional<std::uint8_t> ihl;
  std::optional<std::uint16_t> total_len;
  std::optional<std::uint16_t> checksum;  // as written; computed when unset
  std::size_t padding = 0;                // trailing bytes after the packet
};
Frame ipv4_frame(const Ipv4Spec& ip, const ByteVec& payload);

struct UdpSpec {
  std::uint16_t src_port = 40000;
  std::uint16_t dst_port = 53;
  ByteVec payload;
  std::optional<std::uint16_t> length;
  std::optional<std::uint16_t> checksum;  // as written; computed when unset
};
ByteVec udp_datagram(const Ipv4Spec& ip, const UdpSpec& udp);
Frame udp_frame(Ipv4Spec ip, const UdpSpec& udp);  // sets the protocol

struct TcpSpec {
  std::uint16_t src_port = 40000;
  std::uint16_t dst_port = 443;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 0;
  std::uint8_t flags = 0x02;  // SYN
  std::uint16_t window = 65535;
  ByteVec options;
  ByteVec payload;
  std::optional<std::uint8_t> data_offset;  // in 32-bit words
  std::optional<std::uint16_t> checksum;
};
ByteVec tcp_segment(const Ipv4Spec& ip, const TcpSpec& tcp);
Frame tcp_frame(Ipv4Spec ip, const TcpSpec& tcp);

struct IcmpSpec {
  std::uint8_t type = 8;  // echo request
  std::uint8_t code = 0;
  ByteVec rest;  // after the checksum: rest of header and data
  std::optional<std::uint16_t> checksum;
};
Frame icmp_frame(Ipv4Spec ip, const IcmpSpec& icmp);

// What the stack sent, field by field, with every checksum checked.
struct Decoded {
  MacAddr eth_dst, eth_src;
  std::uint16_t ethertype = 0;
  std::optional<ArpFields> arp;
  bool is_ipv4 = false;
  std::uint8_t ip_ihl = 0, ip_tos = 0, ip_ttl = 0, ip_protocol = 0;
  std::uint16_t ip_total_len = 0, ip_identification = 0, ip_flags_fragment = 0;
  Ipv4Addr ip_src, ip_dst;
  bool ip_checksum_ok = false;
  bool l4_checksum_ok = false;  // UDP, TCP or ICMP
  std::uint16_t src_port = 0, dst_port = 0, udp_checksum = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t tcp_flags = 0, icmp_type = 0, icmp_code = 0;
  std::uint16_t window = 0;
  ByteVec tcp_options;
  ByteVec payload;  // UDP or TCP payload; the ICMP message after its first 8 bytes
};
Decoded decode(const Frame& frame);

std::string hex(const ByteVec& bytes);
ByteVec bytes_of(std::initializer_list<int> values);
ByteVec pattern(std::size_t len, std::uint8_t seed = 0);  // deterministic filler

}  // namespace tarnel::netstack::testing
