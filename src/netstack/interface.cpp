// The interface's poll, poll delay, egress sweeps and IPv4 framing. Ingress by layer lives in
// ethernet.cpp, arp.cpp, ipv4.cpp, icmp.cpp, udp.cpp and tcp_ingress.cpp.
#include "netstack/interface.hpp"

#include <algorithm>
#include <utility>

#include "netstack/wire.hpp"

namespace tarnel::netstack {

namespace {

// A socket still sending after this many sweeps would never run dry: ending the poll keeps the
// daemon responsive, and the next poll carries on.
constexpr int max_egress_sweeps = 4096;

}  // namespace

// A switch, so that the compiler names any reason left out.
std::string_view to_string(DropReason reason) {
  switch (reason) {
    case DropReason::FrameTooShort:
      return "FrameTooShort";
    case DropReason::NotOurHardwareAddress:
      return "NotOurHardwareAddress";
    case DropReason::UnknownEthertype:
      return "UnknownEthertype";
    case DropReason::ArpTruncated:
      return "ArpTruncated";
    case DropReason::ArpUnsupportedFormat:
      return "ArpUnsupportedFormat";
    case DropReason::ArpBadOperation:
      return "ArpBadOperation";
    case DropReason::ArpBadSenderAddress:
      return "ArpBadSenderAddress";
    case DropReason::ArpGroupSenderHardware:
      return "ArpGroupSenderHardware";
    case DropReason::ArpSenderOutsideSubnet:
      return "ArpSenderOutsideSubnet";
    case DropReason::ArpNotForUs:
      return "ArpNotForUs";
    case DropReason::Ipv4Malformed:
      return "Ipv4Malformed";
    case DropReason::Ipv4BadChecksum:
      return "Ipv4BadChecksum";
    case DropReason::Ipv4Fragment:
      return "Ipv4Fragment";
    case DropReason::Ipv4BadSource:
      return "Ipv4BadSource";
    case DropReason::Ipv4NotForUs:
      return "Ipv4NotForUs";
    case DropReason::IcmpMalformed:
      return "IcmpMalformed";
    case DropReason::IcmpBadChecksum:
      return "IcmpBadChecksum";
    case DropReason::IcmpIgnored:
      return "IcmpIgnored";
    case DropReason::UdpMalformed:
      return "UdpMalformed";
    case DropReason::UdpZeroPort:
      return "UdpZeroPort";
    case DropReason::UdpBadChecksum:
      return "UdpBadChecksum";
    case DropReason::UdpReceiveBufferFull:
      return "UdpReceiveBufferFull";
    case DropReason::UdpNoSocket:
      return "UdpNoSocket";
    case DropReason::TcpZeroAddress:
      return "TcpZeroAddress";
    case DropReason::TcpMalformed:
      return "TcpMalformed";
    case DropReason::TcpZeroPort:
      return "TcpZeroPort";
    case DropReason::TcpBadChecksum:
      return "TcpBadChecksum";
    case DropReason::TcpBadFlags:
      return "TcpBadFlags";
    case DropReason::TcpBadOptions:
      return "TcpBadOptions";
    case DropReason::TcpResetNoSocket:
      return "TcpResetNoSocket";
    case DropReason::ErrorNotUnicast:
      return "ErrorNotUnicast";
    case DropReason::AnswerNoHardwareAddress:
      return "AnswerNoHardwareAddress";
    case DropReason::PacketTooBig:
      return "PacketTooBig";
    case DropReason::Count:
      break;
  }
  return "?";
}

Interface::Interface(const InterfaceConfig& config, Instant now)
    : config_(config), cidr_{config.addr, config.prefix}, now_(now), rng_(config.seed) {}

bool Interface::poll(Instant now, Device& device, SocketSet& sockets) {
  now_ = now;
  const std::uint64_t sent_before = frames_sent_;
  bool taken = false;
  while (auto frame = device.receive()) {
    taken = true;
    receive_frame(*frame, device, sockets);
  }
  egress(device, sockets);
  return taken || frames_sent_ != sent_before;
}

std::optional<Duration> Interface::poll_delay(Instant now, SocketSet& sockets) {
  now_ = now;
  for (const SocketHandle handle : sockets.woken()) {
    if (sockets.kind(handle) == SocketKind::Tcp) {
      sockets.set_deadline(handle, tcp_deadline(sockets, handle));
    }
  }
  std::optional<Instant> earliest = sockets.earliest_deadline();
  auto consider = [&earliest](std::optional<Instant> at) {
    if (at && (!earliest || *at < *earliest)) earliest = at;
  };
  for (const SocketHandle handle : sockets.udp_handles()) {
    if (held(sockets.hold(handle))) {
      consider(sockets.hold(handle)->until);
    } else if (sockets.udp(handle).send_pending()) {
      consider(now);
    }
  }
  if (!earliest) return std::nullopt;
  return std::max<Duration>(*earliest - now, 0);
}

std::optional<Instant> Interface::tcp_deadline(const SocketSet& sockets,
                                               SocketHandle handle) const {
  const std::optional<EgressHold>& hold = sockets.hold(handle);
  if (held(hold)) return hold->until;
  return sockets.tcp(handle).poll_at(now_);
}

// The first sweep visits the sockets that may have something due, in slot order; a later one
// only the sockets that sent in the sweep before, since nothing during egress gives a socket that
// had nothing to send something new (no ARP reply arrives, the clock stands still).
void Interface::egress(Device& device, SocketSet& sockets) {
  work_.clear();
  sockets.take_work(now_, work_);
  const auto udp = sockets.udp_handles();
  work_.insert(work_.end(), udp.begin(), udp.end());
  for (const SocketHandle handle : sockets.held()) {
    if (!held(sockets.hold(handle))) work_.push_back(handle);
  }
  if (work_.size() > 1) {
    std::sort(work_.begin(), work_.end());
    work_.erase(std::unique(work_.begin(), work_.end()), work_.end());
  }

  sweep_.clear();
  for (const SocketHandle handle : work_) {
    if (egress_one(handle, device, sockets)) sweep_.push_back(handle);
  }
  for (int round = 1; round < max_egress_sweeps && !sweep_.empty(); ++round) {
    next_sweep_.clear();
    for (const SocketHandle handle : sweep_) {
      if (egress_one(handle, device, sockets)) next_sweep_.push_back(handle);
    }
    std::swap(sweep_, next_sweep_);
  }
  for (const SocketHandle handle : work_) {
    if (sockets.kind(handle) == SocketKind::Tcp) {
      sockets.set_deadline(handle, tcp_deadline(sockets, handle));
      sockets.mark_visited(handle);
    }
  }
}

bool Interface::egress_one(SocketHandle handle, Device& device, SocketSet& sockets) {
  const SocketKind kind = sockets.kind(handle);
  if (kind == SocketKind::Empty) return false;
  if (held(sockets.hold(handle))) return false;
  sockets.clear_hold(handle);
  if (kind == SocketKind::Udp) return egress_udp(handle, device, sockets);
  return egress_tcp(handle, device, sockets);
}

bool Interface::held(const std::optional<EgressHold>& hold) const {
  return hold && now_ < hold->until && !neighbours_.lookup(hold->next_hop, now_);
}

void Interface::hold_socket(SocketSet& sockets, SocketHandle handle, Ipv4Addr hop) {
  sockets.hold_back(handle, EgressHold{now_ + NeighbourCache::arp_hold_time, hop});
}

Ipv4Addr Interface::next_hop(Ipv4Addr dst) const {
  return cidr_.contains(dst) ? dst : config_.default_gateway;
}

std::optional<MacAddr> Interface::resolve(Ipv4Addr dst, Device& device) {
  if (dst.is_broadcast() || cidr_.broadcast() == dst) return mac_broadcast;
  if (dst.is_multicast()) {
    return MacAddr{{0x01, 0x00, 0x5E, static_cast<std::uint8_t>(dst.octets[1] & 0x7F),
                    dst.octets[2], dst.octets[3]}};
  }
  const Ipv4Addr hop = next_hop(dst);
  if (auto mac = neighbours_.lookup(hop, now_)) return mac;
  if (neighbours_.may_request(now_)) {
    send_arp_request(hop, device);
    neighbours_.note_request(now_);
  }
  return std::nullopt;
}

Interface::FramedPacket Interface::dispatch_ip_frame(Ipv4Addr dst, std::size_t total_len,
                                                     Device& device) {
  const auto hardware_addr = resolve(dst, device);
  if (!hardware_addr) return {Dispatch::NoRoute, {}};
  if (total_len > ip_mtu) {
    drops_.count(DropReason::PacketTooBig);
    return {Dispatch::TooBig, {}};
  }
  const MutableBytes frame = transmit(device, ethernet_header_len + total_len);
  write_ethernet_header(frame, *hardware_addr, config_.hardware_addr, ethertype::ipv4);
  return {Dispatch::Framed, frame.subspan(ethernet_header_len)};
}

}  // namespace tarnel::netstack
