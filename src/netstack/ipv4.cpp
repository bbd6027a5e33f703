// IPv4 ingress: header checks, then ICMP, UDP or TCP by protocol, and a protocol-unreachable for
// any other.
//
// Any-address mode: every destination is taken as our own. Fragments are dropped, never
// reassembled. An IPv4 packet to a unicast destination renews its sender's neighbour entry, but
// only ARP creates entries.
#include "netstack/checksum.hpp"
#include "netstack/interface.hpp"
#include "netstack/wire.hpp"

namespace tarnel::netstack {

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

}  // namespace tarnel::netstack
