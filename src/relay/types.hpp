#pragma once
// Types that the engine and the relays both speak: a guest connection's 4-tuple, its id and
// what a relay reports about its stream.

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "netstack/rng.hpp"
#include "netstack/types.hpp"

namespace tarnel::relay {

// A guest TCP connection's 4-tuple as its SYN carries it.
struct FlowKey {
  netstack::Ipv4Addr src_addr;
  std::uint16_t src_port = 0;
  netstack::Ipv4Addr dst_addr;
  std::uint16_t dst_port = 0;

  constexpr netstack::Endpoint src() const { return {src_addr, src_port}; }
  constexpr netstack::Endpoint dst() const { return {dst_addr, dst_port}; }

  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& key) const noexcept {
    const std::uint64_t src = std::uint64_t{key.src_addr.to_u32()} << 16 | key.src_port;
    const std::uint64_t dst = std::uint64_t{key.dst_addr.to_u32()} << 16 | key.dst_port;
    return static_cast<std::size_t>(netstack::mix64(netstack::mix64(src) ^ dst));
  }
};

using ConnectionId = std::uint64_t;

// The largest chunk a relay reports and the pump puts on a to-stream channel.
inline constexpr std::size_t max_chunk_len = 65536;

struct Data {
  ConnectionId id = 0;
  std::vector<std::uint8_t> bytes;  // 1 to max_chunk_len bytes
};
struct Eof {
  ConnectionId id = 0;
};
struct Failed {
  ConnectionId id = 0;
};

// What a relay reports: zero or more Data then one Eof; or one Failed alone.
using RelayEvent = std::variant<Data, Eof, Failed>;

inline ConnectionId event_id(const RelayEvent& event) {
  return std::visit([](const auto& e) { return e.id; }, event);
}

}  // namespace tarnel::relay
