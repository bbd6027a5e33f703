// ARP: every valid request from a host of the subnet is answered with our hardware address,
// whatever address it asks for (any-address mode); requests and replies alike enter the sender in
// the neighbour cache.
#include "netstack/interface.hpp"
#include "netstack/wire.hpp"

namespace tarnel::netstack {

void Interface::receive_arp(std::span<const std::uint8_t> bytes, Device& device) {
  if (bytes.size() < ArpView::min_len) return drops_.count(DropReason::ArpTruncated);
  const ArpView arp{bytes};
  if (bytes.size() < ArpView::min_len + 2u * arp.hardware_len() + 2u * arp.protocol_len()) {
    return drops_.count(DropReason::ArpTruncated);
  }
  if (arp.hardware_type() != 1 || arp.protocol_type() != ethertype::ipv4 ||
      arp.hardware_len() != 6 || arp.protocol_len() != 4) {
    return drops_.count(DropReason::ArpUnsupportedFormat);
  }
  const std::uint16_t op = arp.operation();
  if (op != arp_op::request && op != arp_op::reply) {
    return drops_.count(DropReason::ArpBadOperation);
  }
  const Ipv4Addr sender = arp.sender_protocol_addr();
  if (sender.is_unspecified() || sender.is_broadcast() || sender.is_multicast()) {
    return drops_.count(DropReason::ArpBadSenderAddress);
  }
  const MacAddr sender_mac = arp.sender_hardware_addr();
  if (sender_mac.is_group()) return drops_.count(DropReason::ArpGroupSenderHardware);
  if (!cidr_.contains(sender)) return drops_.count(DropReason::ArpSenderOutsideSubnet);

  neighbours_.enter(sender, sender_mac, now_);
  if (op != arp_op::request) return;
  const Ipv4Addr target = arp.target_protocol_addr();
  if (!config_.any_address && target != config_.addr) {
    return drops_.count(DropReason::ArpNotForUs);
  }
  const MutableBytes frame = transmit(device, arp_frame_len);
  write_ethernet_header(frame, sender_mac, config_.hardware_addr, ethertype::arp);
  write_arp(frame.subspan(ethernet_header_len),
            ArpFields{arp_op::reply, config_.hardware_addr, target, sender_mac, sender});
}

void Interface::send_arp_request(Ipv4Addr target, Device& device) {
  const MutableBytes frame = transmit(device, arp_frame_len);
  write_ethernet_header(frame, mac_broadcast, config_.hardware_addr, ethertype::arp);
  write_arp(frame.subspan(ethernet_header_len),
            ArpFields{arp_op::request, config_.hardware_addr, config_.addr, mac_broadcast, target});
}

}  // namespace tarnel::netstack
