// UDP delivery to the first matching socket in slot order, port-unreachable for the rest, and
// the egress of queued datagrams.
#include <algorithm>

#include "netstack/checksum.hpp"
#include "netstack/interface.hpp"
#include "netstack/wire.hpp"

namespace tarnel::netstack {

void Interface::receive_udp(std::span<const std::uint8_t> packet, Device& device,
                            SocketSet& sockets) {
  const Ipv4View ip{packet};
  const Bytes bytes = ip.payload();
  if (bytes.size() < UdpView::min_len) return drops_.count(DropReason::UdpMalformed);
  const UdpView udp{bytes};
  if (udp.length() < UdpView::min_len || udp.length() > bytes.size()) {
    return drops_.count(DropReason::UdpMalformed);
  }
  if (udp.dst_port() == 0) return drops_.count(DropReason::UdpZeroPort);
  if (udp.checksum() != 0) {  // 0: the sender computed none
    Checksum sum;
    sum.add_pseudo_header(ip.src(), ip.dst(), ip_protocol::udp, udp.length());
    sum.add(udp.datagram());
    if (sum.finish() != 0) return drops_.count(DropReason::UdpBadChecksum);
  }

  const Ipv4Addr dst = ip.dst();
  const bool group_dst = dst.is_broadcast() || dst.is_multicast() || cidr_.broadcast() == dst;
  const Endpoint to{dst, udp.dst_port()};
  for (const SocketHandle handle : sockets.udp_handles()) {
    UdpSocket& socket = sockets.udp(handle);
    if (!socket.matches(to, group_dst)) continue;
    if (!socket.deliver(udp.payload(), Endpoint{ip.src(), udp.src_port()})) {
      drops_.count(DropReason::UdpReceiveBufferFull);
    }
    return;
  }
  if (!unicast(dst)) return drops_.count(DropReason::UdpNoSocket);
  send_unreachable(packet, icmp_unreachable::port, device);
}

bool Interface::egress_udp(SocketHandle handle, Device& device, SocketSet& sockets) {
  UdpSocket& socket = sockets.udp(handle);
  const auto local = socket.local_endpoint();
  if (!local) return false;
  const Ipv4Addr src = local->addr.is_unspecified() ? config_.addr : local->addr;
  bool sent = false;
  while (const auto out = socket.send_front()) {
    const std::size_t udp_len = UdpView::min_len + out->payload.size();
    const std::size_t total_len = Ipv4View::min_len + udp_len;
    const FramedPacket framed = dispatch_ip_frame(out->to.addr, total_len, device);
    if (framed.result == Dispatch::NoRoute) {
      hold_socket(sockets, handle, next_hop(out->to.addr));
      return sent;
    }
    if (framed.result == Dispatch::Framed) {
      const MutableBytes ip = framed.packet;
      write_ipv4_header(ip, Ipv4Fields{static_cast<std::uint16_t>(total_len), default_ttl,
                                       ip_protocol::udp, src, out->to.addr});
      const MutableBytes udp = ip.subspan(Ipv4View::min_len);
      write_udp_header(udp, local->port, out->to.port, static_cast<std::uint16_t>(udp_len));
      std::copy(out->payload.begin(), out->payload.end(), udp.begin() + UdpView::min_len);
      Checksum sum;
      sum.add_pseudo_header(src, out->to.addr, ip_protocol::udp,
                            static_cast<std::uint16_t>(udp_len));
      sum.add(udp);
      const std::uint16_t checksum = sum.finish();
      store_be16(udp, 6, checksum == 0 ? 0xFFFF : checksum);  // 0 would mean "none"
    }
    socket.send_pop();  // a packet too big for the link counts as sent
    sent = true;
  }
  return sent;
}

}  // namespace tarnel::netstack
