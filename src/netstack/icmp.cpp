// ICMP: an arriving message is checked and then dropped (no echo replies, nothing reaches a
// socket); the destination-unreachable errors we send quote the offending packet.
#include <algorithm>

#include "netstack/checksum.hpp"
#include "netstack/interface.hpp"
#include "netstack/wire.hpp"

namespace tarnel::netstack {

namespace {

// 576 bytes in all: 20 (IPv4) + 8 (ICMP) + 20 (quoted header) + 528.
constexpr std::size_t max_quoted_payload = 528;

}  // namespace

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
  const FramedPacket framed = dispatch_ip_frame(offending.src(), total_len, device);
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
