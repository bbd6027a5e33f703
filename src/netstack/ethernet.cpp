// Ethernet ingress: a frame for our hardware address or a group address goes on to ARP or IPv4
// by its ethertype; every other frame is dropped.
#include "netstack/interface.hpp"
#include "netstack/wire.hpp"

namespace tarnel::netstack {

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

}  // namespace tarnel::netstack
