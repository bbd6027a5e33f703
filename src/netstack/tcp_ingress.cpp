// TCP at the interface: validation of incoming segments, demultiplexing to the socket that takes
// them (through the socket set's index), resets for segments that no socket takes, and the
// emitter that writes a socket's segments straight into the device's frame.
#include <algorithm>
#include <bit>

#include "netstack/checksum.hpp"
#include "netstack/interface.hpp"
#include "netstack/wire.hpp"

namespace tarnel::netstack {

// Writes each segment of one socket into a frame of its own; remembers the next hop that had no
// hardware address, so that the egress can hold the socket back.
class SegmentEmitter final : public TcpEmitter {
 public:
  SegmentEmitter(Interface& interface, Device& device) : interface_(interface), device_(device) {}

  EmitResult emit(const TcpOutSegment& segment) override {
    const std::size_t tcp_len = TcpView::min_len + segment.options.size() + segment.payload_len();
    const std::size_t total_len = Ipv4View::min_len + tcp_len;
    const auto framed = interface_.dispatch_ip_frame(segment.dst.addr, total_len, device_);
    if (framed.result == Interface::Dispatch::NoRoute) {
      no_route_ = interface_.next_hop(segment.dst.addr);
      return EmitResult::NoRoute;
    }
    if (framed.result == Interface::Dispatch::Framed) write(framed.packet, segment, tcp_len);
    return EmitResult::Sent;
  }

  std::optional<Ipv4Addr> no_route() const { return no_route_; }

 private:
  static void write(MutableBytes ip, const TcpOutSegment& segment, std::size_t tcp_len) {
    write_ipv4_header(ip, Ipv4Fields{static_cast<std::uint16_t>(ip.size()), default_ttl,
                                     ip_protocol::tcp, segment.src.addr, segment.dst.addr});
    const MutableBytes tcp = ip.subspan(Ipv4View::min_len);
    write_tcp_header(tcp,
                     TcpHeaderFields{segment.src.port, segment.dst.port, segment.seq, segment.ack,
                                     segment.options.size(), segment.flags, segment.window});
    auto at = tcp.begin() + TcpView::min_len;
    at = std::copy(segment.options.begin(), segment.options.end(), at);
    at = std::copy(segment.payload_head.begin(), segment.payload_head.end(), at);
    std::copy(segment.payload_tail.begin(), segment.payload_tail.end(), at);
    Checksum sum;
    sum.add_pseudo_header(segment.src.addr, segment.dst.addr, ip_protocol::tcp,
                          static_cast<std::uint16_t>(tcp_len));
    sum.add(tcp);
    store_be16(tcp, 16, sum.finish());
  }

  Interface& interface_;
  Device& device_;
  std::optional<Ipv4Addr> no_route_;
};

void Interface::receive_tcp(std::span<const std::uint8_t> packet, Device& device,
                            SocketSet& sockets) {
  const Ipv4View ip{packet};
  if (ip.src().is_unspecified() || ip.dst().is_unspecified()) {
    return drops_.count(DropReason::TcpZeroAddress);
  }
  const Bytes bytes = ip.payload();
  if (bytes.size() < TcpView::min_len) return drops_.count(DropReason::TcpMalformed);
  const TcpView tcp{bytes};
  if (tcp.header_len() < TcpView::min_len || tcp.header_len() > bytes.size()) {
    return drops_.count(DropReason::TcpMalformed);
  }
  if (tcp.src_port() == 0 || tcp.dst_port() == 0) return drops_.count(DropReason::TcpZeroPort);
  Checksum sum;
  sum.add_pseudo_header(ip.src(), ip.dst(), ip_protocol::tcp,
                        static_cast<std::uint16_t>(bytes.size()));
  sum.add(bytes);
  if (sum.finish() != 0) return drops_.count(DropReason::TcpBadChecksum);
  const unsigned exclusive = tcp.flags() & (tcp_flags::syn | tcp_flags::fin | tcp_flags::rst);
  if (std::popcount(exclusive) > 1) return drops_.count(DropReason::TcpBadFlags);
  if (!tcp_options_well_formed(tcp.options())) return drops_.count(DropReason::TcpBadOptions);

  const TcpSegment segment{Endpoint{ip.src(), tcp.src_port()},
                           Endpoint{ip.dst(), tcp.dst_port()},
                           tcp.seq(),
                           tcp.ack(),
                           tcp.flags(),
                           tcp.window(),
                           tcp.options(),
                           tcp.payload()};
  const auto handle = sockets.find_tcp(segment);
  if (!handle) {
    // The same rule as a socket's own resets.
    const std::optional<TcpOutSegment> reset = tcp_reset_for(segment);
    if (!reset) return drops_.count(DropReason::TcpResetNoSocket);
    return send_tcp_answer(*reset, device);
  }
  const auto reply = sockets.tcp(*handle).process(now_, segment, rng_);
  sockets.refresh(*handle);
  if (reply) send_tcp_answer(*reply, device);
}

// An immediate answer goes out with the frame it answers, or not at all.
void Interface::send_tcp_answer(const TcpOutSegment& segment, Device& device) {
  SegmentEmitter emitter(*this, device);
  if (emitter.emit(segment) == EmitResult::NoRoute) {
    drops_.count(DropReason::AnswerNoHardwareAddress);
  }
}

bool Interface::egress_tcp(SocketHandle handle, Device& device, SocketSet& sockets) {
  SegmentEmitter emitter(*this, device);
  const bool sent = sockets.tcp(handle).dispatch(now_, emitter);
  if (emitter.no_route()) hold_socket(sockets, handle, *emitter.no_route());
  // No re-filing: a dispatch only ever moves a socket towards CLOSED (time-outs, TIME-WAIT), and
  // the entry it leaves behind is refused by accepts().
  return sent;
}

}  // namespace tarnel::netstack
