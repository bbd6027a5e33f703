#include "netstack/support/frames.hpp"

#include <cstdio>

#include "netstack/checksum.hpp"

namespace tarnel::netstack::testing {

namespace {

void put16(ByteVec& out, std::size_t at, std::uint16_t v) { store_be16(out, at, v); }

std::uint16_t transport_checksum(const Ipv4Spec& ip, std::uint8_t protocol, const ByteVec& seg) {
  Checksum sum;
  sum.add_pseudo_header(ip.src, ip.dst, protocol, static_cast<std::uint16_t>(seg.size()));
  sum.add(seg);
  return sum.finish();
}

}  // namespace

Frame ethernet_frame(const EthernetSpec& eth, const ByteVec& payload) {
  Frame frame(ethernet_header_len + payload.size());
  write_ethernet_header(frame, eth.dst, eth.src, eth.ethertype);
  std::copy(payload.begin(), payload.end(), frame.begin() + ethernet_header_len);
  return frame;
}

Frame arp_frame(const ArpSpec& arp) {
  ByteVec body(ArpView::ethernet_ipv4_len);
  write_arp(body,
            ArpFields{arp.operation, arp.sender_mac, arp.sender_ip, arp.target_mac, arp.target_ip});
  put16(body, 0, arp.hardware_type);
  put16(body, 2, arp.protocol_type);
  body[4] = arp.hardware_len;
  body[5] = arp.protocol_len;
  if (arp.truncate_to) body.resize(*arp.truncate_to);
  body.resize(body.size() + arp.padding, 0);
  return ethernet_frame(arp.eth, body);
}

Frame ipv4_frame(const Ipv4Spec& ip, const ByteVec& payload) {
  const std::size_t header_len = Ipv4View::min_len + ip.options.size();
  ByteVec packet(header_len + payload.size() + ip.padding, 0);
  const std::uint8_t ihl = ip.ihl.value_or(static_cast<std::uint8_t>(header_len / 4));
  packet[0] = static_cast<std::uint8_t>((ip.version << 4) | (ihl & 0x0F));
  packet[1] = ip.tos;
  put16(packet, 2, ip.total_len.value_or(static_cast<std::uint16_t>(header_len + payload.size())));
  put16(packet, 4, ip.identification);
  put16(packet, 6, ip.flags_fragment);
  packet[8] = ip.ttl;
  packet[9] = ip.protocol;
  store_ipv4(packet, 12, ip.src);
  store_ipv4(packet, 16, ip.dst);
  std::copy(ip.options.begin(), ip.options.end(), packet.begin() + Ipv4View::min_len);
  std::copy(payload.begin(), payload.end(), packet.begin() + static_cast<long>(header_len));
  const std::uint16_t checksum =
      ip.checksum.value_or(internet_checksum(Bytes(packet).first(header_len)));
  put16(packet, 10, checksum);
  return ethernet_frame(ip.eth, packet);
}

ByteVec udp_datagram(const Ipv4Spec& ip, const UdpSpec& udp) {
  ByteVec seg(UdpView::min_len + udp.payload.size());
  write_udp_header(seg, udp.src_port, udp.dst_port,
                   udp.length.value_or(static_cast<std::uint16_t>(seg.size())));
  std::copy(udp.payload.begin(), udp.payload.end(), seg.begin() + UdpView::min_len);
  std::uint16_t checksum = transport_checksum(ip, ip_protocol::udp, seg);
  if (checksum == 0) checksum = 0xFFFF;
  put16(seg, 6, udp.checksum.value_or(checksum));
  return seg;
}

Frame udp_frame(Ipv4Spec ip, const UdpSpec& udp) {
  ip.protocol = ip_protocol::udp;
  return ipv4_frame(ip, udp_datagram(ip, udp));
}

ByteVec tcp_segment(const Ipv4Spec& ip, const TcpSpec& tcp) {
  ByteVec seg(TcpView::min_len + tcp.options.size() + tcp.payload.size());
  write_tcp_header(seg, TcpHeaderFields{tcp.src_port, tcp.dst_port, tcp.seq, tcp.ack,
                                        tcp.options.size(), tcp.flags, tcp.window});
  if (tcp.data_offset) seg[12] = static_cast<std::uint8_t>(*tcp.data_offset << 4);
  auto at = std::copy(tcp.options.begin(), tcp.options.end(), seg.begin() + TcpView::min_len);
  std::copy(tcp.payload.begin(), tcp.payload.end(), at);
  put16(seg, 16, tcp.checksum.value_or(transport_checksum(ip, ip_protocol::tcp, seg)));
  return seg;
}

Frame tcp_frame(Ipv4Spec ip, const TcpSpec& tcp) {
  ip.protocol = ip_protocol::tcp;
  return ipv4_frame(ip, tcp_segment(ip, tcp));
}

Frame icmp_frame(Ipv4Spec ip, const IcmpSpec& icmp) {
  ip.protocol = ip_protocol::icmp;
  ByteVec msg(4 + icmp.rest.size());
  msg[0] = icmp.type;
  msg[1] = icmp.code;
  std::copy(icmp.rest.begin(), icmp.rest.end(), msg.begin() + 4);
  put16(msg, 2, icmp.checksum.value_or(internet_checksum(msg)));
  return ipv4_frame(ip, msg);
}

namespace {

void decode_transport(Decoded& d, Bytes packet) {
  const Ipv4View ip{packet};
  const Bytes seg = ip.payload();
  Checksum sum;
  if (d.ip_protocol != ip_protocol::icmp) {
    sum.add_pseudo_header(d.ip_src, d.ip_dst, d.ip_protocol,
                          static_cast<std::uint16_t>(seg.size()));
  }
  sum.add(seg);
  d.l4_checksum_ok = sum.finish() == 0;
  if (d.ip_protocol == ip_protocol::udp && seg.size() >= UdpView::min_len) {
    const UdpView udp{seg};
    d.src_port = udp.src_port();
    d.dst_port = udp.dst_port();
    d.udp_checksum = udp.checksum();
    d.payload.assign(seg.begin() + UdpView::min_len, seg.end());
  } else if (d.ip_protocol == ip_protocol::tcp && seg.size() >= TcpView::min_len) {
    const TcpView tcp{seg};
    d.src_port = tcp.src_port();
    d.dst_port = tcp.dst_port();
    d.seq = tcp.seq();
    d.ack = tcp.ack();
    d.tcp_flags = tcp.flags();
    d.window = tcp.window();
    const Bytes options = tcp.options();
    d.tcp_options.assign(options.begin(), options.end());
    const Bytes payload = tcp.payload();
    d.payload.assign(payload.begin(), payload.end());
  } else if (d.ip_protocol == ip_protocol::icmp && seg.size() >= IcmpView::min_len) {
    d.icmp_type = seg[0];
    d.icmp_code = seg[1];
    d.payload.assign(seg.begin() + IcmpView::min_len, seg.end());
  }
}

}  // namespace

Decoded decode(const Frame& frame) {
  Decoded d;
  if (frame.size() < ethernet_header_len) return d;
  const EthernetView eth{frame};
  d.eth_dst = eth.dst();
  d.eth_src = eth.src();
  d.ethertype = eth.ethertype();
  const Bytes body = eth.payload();
  if (d.ethertype == ethertype::arp && body.size() >= ArpView::ethernet_ipv4_len) {
    const ArpView arp{body};
    d.arp = ArpFields{arp.operation(), arp.sender_hardware_addr(), arp.sender_protocol_addr(),
                      arp.target_hardware_addr(), arp.target_protocol_addr()};
  }
  if (d.ethertype != ethertype::ipv4 || body.size() < Ipv4View::min_len) return d;
  const Ipv4View ip{body};
  if (ip.header_len() < Ipv4View::min_len || ip.total_len() > body.size() ||
      ip.total_len() < ip.header_len()) {
    return d;
  }
  d.is_ipv4 = true;
  d.ip_ihl = static_cast<std::uint8_t>(body[0] & 0x0F);
  d.ip_tos = ip.type_of_service();
  d.ip_ttl = ip.ttl();
  d.ip_protocol = ip.protocol();
  d.ip_total_len = ip.total_len();
  d.ip_identification = ip.identification();
  d.ip_flags_fragment = ip.flags_fragment();
  d.ip_src = ip.src();
  d.ip_dst = ip.dst();
  d.ip_checksum_ok = internet_checksum(ip.header()) == 0;
  decode_transport(d, body.first(ip.total_len()));
  return d;
}

std::string hex(const ByteVec& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
    if (i + 1 < bytes.size()) out += (i % 16 == 15) ? '\n' : ' ';
  }
  return out;
}

ByteVec bytes_of(std::initializer_list<int> values) {
  ByteVec out;
  out.reserve(values.size());
  for (const int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

ByteVec pattern(std::size_t len, std::uint8_t seed) {
  ByteVec out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

}  // namespace tarnel::netstack::testing
