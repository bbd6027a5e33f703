#pragma once
// Types that the engine and the relays both speak: a guest connection's 4-tuple, its id and
// what a relay reports about its stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

namespace tarnel::relay {

using Ipv4Octets = std::array<std::uint8_t, 4>;

// A guest TCP connection's 4-tuple as its SYN carries it.
struct FlowKey {
  Ipv4Octets src_addr{};
  std::uint16_t src_port = 0;
  Ipv4Octets dst_addr{};
  std::uint16_t dst_port = 0;

  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& key) const noexcept {
    std::uint64_t v = 0;
    for (auto b : key.src_addr) v = (v << 8) | b;
    v = (v << 16) | key.src_port;
    std::uint64_t w = 0;
    for (auto b : key.dst_addr) w = (w << 8) | b;
    w = (w << 16) | key.dst_port;
    // splitmix-style mixing of both halves
    std::uint64_t x = v * 0x9E3779B97F4A7C15ull ^ (w + 0x632BE59BD9B4E019ull + (v << 6) + (v >> 2));
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<std::size_t>(x);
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
