// Ethernet and IPv4 ingress, ICMP (which only ever drops) and the ICMP errors we send.
//
// Any-address mode: every destination is taken as our own. Fragments are dropped, never
// reassembled. An IPv4 packet to a unicast destination renews its sender's neighbour entry, but
// only ARP creates entries.
#include <algorithm>

#include "netstack/checksum.hpp"
#include "netstack/interface.hpp"
#include "netstack/wire.hpp"

namespace tarnel::netstack {

namespace {

// 576 bytes in all: 20 (IPv4) + 8 (ICMP) + 20 (quoted header) + 528.
constexpr std::size_t max_quoted_payload = 528;

}  // namespace

void Interface::receive_frame(std::span<const std::uint8_t> frame, Device& device,
                              SocketSet& sockets) {
  if (frame.size() < EthernetView::min_len) return drops_.count(DropReason::FrameTooShort);
  const EthernetView eth{frame};
  if (eth.dst() != config_.hardware_addr && !eth.dst().is_group()) {
    return drops_.count(DropReason::NotOurHardwareAddress);
  }
  switch (eth.ethertype()) {
    case ethertype::arp:
      return receive_arp(eth.payload(), device);
    case ethertype::ipv4:
      return receive_ipv4(frame, device, sockets);
    default:
      return drops_.count(DropReason::UnknownEthertype);
  }
}

void Interface::receive_ipv4(std::span<const std::uint8_t> frame, Device& device,
                             SocketSet& sockets) {
  const Bytes bytes = frame.subspan(ethernet_header_len);
  if (bytes.size() < Ipv4View::min_len) return drops_.count(DropReason::Ipv4Malformed);
  const Ipv4View ip{bytes};
  const std::size_t header_len = ip.header_len();
  if (ip.version() != 4 || header_len < Ipv4View::min_len || header_len > bytes.size() ||
      ip.total_len() < header_len || ip.total_len() > bytes.size()) {
    return drops_.count(DropReason::Ipv4Malformed);
  }
  if (internet_checksum(ip.header()) != 0) return drops_.count(DropReason::Ipv4BadChecksum);
  if (ip.more_fragments() || ip.fragment_offset() != 0) {
    return drops_.count(DropReason::Ipv4Fragment);
  }
  const Ipv4Addr src = ip.src();
  const Ipv4Addr dst = ip.dst();
  if (src.is_broadcast() || src.is_multicast() || cidr_.broadcast() == src) {
    return drops_.count(DropReason::Ipv4BadSource);
  }
  if (!config_.any_address && dst != config_.addr && !dst.is_broadcast() && !dst.is_multicast() &&
      cidr_.broadcast() != dst) {
    return drops_.count(DropReason::Ipv4NotForUs);
  }
  if (unicast(dst)) neighbours_.renew(src, EthernetView{frame}.src(), now_);

  const Bytes packet = bytes.first(ip.total_len());
  switch (ip.protocol()) {
    case ip_protocol::icmp:
      return receive_icmp(Ipv4View{packet}.payload());
    case ip_protocol::udp:
      return receive_udp(packet, device, sockets);
    case ip_protocol::tcp:
      return receive_tcp(packet, device, sockets);
    default:
      return send_unreachable(packet, icmp_unreachable::protocol, device);
  }
}

void Interface::receive_icmp(std::span<const std::uint8_t> message) {
  if (message.size() < IcmpView::min_len) return drops_.count(DropReason::IcmpMalformed);
  if (internet_checksum(message) != 0) return drops_.count(DropReason::IcmpBadChecksum);
  drops_.count(DropReason::IcmpIgnored);  // no echo replies; nothing reaches a socket
}

void Interface::send_unreachable(std::span<const std::uint8_t> packet, std::uint8_t code,
                                 Device& device) {
  const Ipv4View offending{packet};
  if (!unicast(offending.src()) || !unicast(offending.dst())) {
    return drops_.count(DropReason::ErrorNotUnicast);
  }
  const Bytes payload = offending.payload();
  const Bytes quote = payload.first(std::min(payload.size(), max_quoted_payload));
  const std::size_t icmp_len = IcmpView::min_len + Ipv4View::min_len + quote.size();
  const std::size_t total_len = Ipv4View::min_len + icmp_len;
  const Framed framed = dispatch_ip_frame(offending.src(), total_len, device);
  if (framed.result == Dispatch::NoRoute) {
    return drops_.count(DropReason::AnswerNoHardwareAddress);
  }
  if (framed.result != Dispatch::Framed) return;

  const MutableBytes out = framed.packet;
  write_ipv4_header(out, Ipv4Fields{static_cast<std::uint16_t>(total_len), default_ttl,
                                    ip_protocol::icmp, offending.dst(), offending.src()});
  const MutableBytes icmp = out.subspan(Ipv4View::min_len);
  icmp[0] = icmp_unreachable::type;
  icmp[1] = code;
  // The offending header is written anew, without its options.
  write_ipv4_header(
      icmp.subspan(IcmpView::min_len),
      Ipv4Fields{static_cast<std::uint16_t>(Ipv4View::min_len + payload.size()), offending.ttl(),
                 offending.protocol(), offending.src(), offending.dst()});
  std::copy(quote.begin(), quote.end(), icmp.begin() + IcmpView::min_len + Ipv4View::min_len);
  store_be16(icmp, 2, internet_checksum(icmp));
}

}  // namespace tarnel::netstack
