// The segments that pass between the interface and a TCP socket. The interface validates and
// parses an incoming segment into a TcpSegment whose spans point into the received frame; a socket
// describes each segment it wants sent as a TcpOutSegment whose spans point into its own storage
// (options buffer, send ring), which the interface copies into the outgoing frame. The option
// lists both carry are read and written by the functions of options.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/tcp/options.hpp"
#include "netstack/types.hpp"

namespace tarnel::netstack {

namespace tcp_flags {
inline constexpr std::uint8_t fin = 0x01, syn = 0x02, rst = 0x04, psh = 0x08, ack = 0x10,
                              urg = 0x20, ece = 0x40, cwr = 0x80;
}

// The largest value the 16-bit window field holds, before any scaling.
inline constexpr std::uint16_t tcp_max_window_field = 0xFFFF;

// A received segment, validated and checksum-verified by the interface: ports are not 0,
// addresses are not 0.0.0.0, at most one of SYN, FIN and RST is set, the options are well formed.
struct TcpSegment {
  Endpoint src, dst;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;  // raw, unscaled
  std::span<const std::uint8_t> options;
  std::span<const std::uint8_t> payload;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// A segment a socket wants sent; the interface writes the IPv4 and TCP headers, copies options
// and payload and computes the checksum, all in one frame.
struct TcpOutSegment {
  Endpoint src, dst;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;                    // as written on the wire (already scaled down)
  std::span<const std::uint8_t> options;       // encoded, padded to a multiple of 4, <= 40 bytes
  std::span<const std::uint8_t> payload_head;  // the payload in up to two spans (ring wrap)
  std::span<const std::uint8_t> payload_tail;

  std::size_t payload_len() const { return payload_head.size() + payload_tail.size(); }
};

enum class EmitResult {
  Sent,
  NoRoute,  // no hardware address: nothing was sent; the socket produces the segment anew later
};

class TcpEmitter {
 public:
  virtual EmitResult emit(const TcpOutSegment& segment) = 0;

 protected:
  ~TcpEmitter() = default;
};

}  // namespace tarnel::netstack
