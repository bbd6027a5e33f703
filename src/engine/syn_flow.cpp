#include "engine/syn_flow.hpp"

#include <cstddef>

#include "netstack/tcp/segment.hpp"
#include "netstack/wire.hpp"

namespace tarnel::engine {

// The stack's own checks would refuse more (a version other than 4, bad checksums, fragments);
// a SYN that it refuses still gets its socket here, and the stack then drops the frame, which
// leaves the listener for the pump to remove.
std::optional<FlowKey> syn_flow(std::span<const std::uint8_t> frame) {
  using namespace netstack;
  if (frame.size() < EthernetView::min_len) return std::nullopt;
  const EthernetView eth{frame};
  if (eth.ethertype() != ethertype::ipv4) return std::nullopt;

  const Bytes packet = eth.payload();
  if (packet.size() < Ipv4View::min_len) return std::nullopt;
  const Ipv4View ip{packet};
  const std::size_t header_len = ip.header_len();
  const std::size_t total_len = ip.total_len();
  if (header_len < Ipv4View::min_len || header_len > packet.size()) return std::nullopt;
  if (total_len < header_len || total_len > packet.size()) return std::nullopt;
  if (ip.protocol() != ip_protocol::tcp || total_len - header_len < TcpView::min_len) {
    return std::nullopt;
  }

  const TcpView tcp{ip.payload()};
  if (tcp.header_len() < TcpView::min_len || tcp.header_len() > tcp.bytes.size()) {
    return std::nullopt;
  }
  if ((tcp.flags() & tcp_flags::syn) == 0 || (tcp.flags() & tcp_flags::ack) != 0) {
    return std::nullopt;
  }
  return FlowKey{.src_addr = ip.src(),
                 .src_port = tcp.src_port(),
                 .dst_addr = ip.dst(),
                 .dst_port = tcp.dst_port()};
}

}  // namespace tarnel::engine
