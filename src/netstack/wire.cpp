#include "netstack/wire.hpp"

#include "netstack/checksum.hpp"

namespace tarnel::netstack {

void write_ethernet_header(MutableBytes out, MacAddr dst, MacAddr src, std::uint16_t type) {
  store_mac(out, 0, dst);
  store_mac(out, 6, src);
  store_be16(out, 12, type);
}

void write_arp(MutableBytes out, const ArpFields& fields) {
  store_be16(out, 0, 1);  // Ethernet
  store_be16(out, 2, ethertype::ipv4);
  out[4] = 6;
  out[5] = 4;
  store_be16(out, 6, fields.operation);
  store_mac(out, 8, fields.sender_hardware_addr);
  store_ipv4(out, 14, fields.sender_protocol_addr);
  store_mac(out, 18, fields.target_hardware_addr);
  store_ipv4(out, 24, fields.target_protocol_addr);
}

void write_ipv4_header(MutableBytes out, const Ipv4Fields& fields) {
  out[0] = 0x45;
  out[1] = 0;
  store_be16(out, 2, fields.total_len);
  store_be16(out, 4, 0);
  store_be16(out, 6, Ipv4View::flag_dont_fragment);
  out[8] = fields.ttl;
  out[9] = fields.protocol;
  store_be16(out, 10, 0);
  store_ipv4(out, 12, fields.src);
  store_ipv4(out, 16, fields.dst);
  store_be16(out, 10, internet_checksum(out.first(Ipv4View::min_len)));
}

void write_udp_header(MutableBytes out, std::uint16_t src_port, std::uint16_t dst_port,
                      std::uint16_t length) {
  store_be16(out, 0, src_port);
  store_be16(out, 2, dst_port);
  store_be16(out, 4, length);
  store_be16(out, 6, 0);
}

void write_tcp_header(MutableBytes out, const TcpHeaderFields& fields) {
  store_be16(out, 0, fields.src_port);
  store_be16(out, 2, fields.dst_port);
  store_be32(out, 4, fields.seq);
  store_be32(out, 8, fields.ack);
  out[12] = static_cast<std::uint8_t>(((TcpView::min_len + fields.options_len) / 4) << 4);
  out[13] = fields.flags;
  store_be16(out, 14, fields.window);
  store_be16(out, 16, 0);
  store_be16(out, 18, 0);
}

}  // namespace tarnel::netstack
