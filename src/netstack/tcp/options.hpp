// TCP option lists (RFC 9293 3.2): checking a received list, reading what a SYN or a SACK tells
// us, and encoding the options our own segments carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarnel::netstack {

namespace tcp_option {
inline constexpr std::uint8_t end = 0, nop = 1, mss = 2, window_scale = 3, sack_permitted = 4,
                              sack = 5, timestamps = 8;
}

inline constexpr std::size_t tcp_max_options_len = 40;

// Every option has a length that stays inside the list, and the options we understand have their
// RFC lengths (MSS 4, window scale 3, SACK permitted 2, timestamps 10). An end-of-list option
// ends the walk; what follows it is padding.
bool tcp_options_well_formed(std::span<const std::uint8_t> options);

// What a SYN's options tell us. The list is assumed well formed.
struct TcpSynOptions {
  std::optional<std::uint16_t> mss;
  std::optional<std::uint8_t> window_scale;  // as sent, not yet clamped to 14
  bool sack_permitted = false;
};
TcpSynOptions parse_tcp_syn_options(std::span<const std::uint8_t> options);

// Whether the list (assumed well formed) holds a SACK option.
bool tcp_options_have_sack(std::span<const std::uint8_t> options);
// The highest right edge among the SACK blocks of the list (wrap-aware), or nothing.
std::optional<std::uint32_t> tcp_sack_highest_edge(std::span<const std::uint8_t> options);

inline constexpr std::size_t tcp_max_syn_options_len = 12;

// MSS, then NOP and window scale when asked, then two NOPs and SACK-permitted when asked: 4, 8 or
// 12 bytes. Returns the length used.
std::size_t encode_tcp_syn_options(std::span<std::uint8_t, tcp_max_syn_options_len> out,
                                   std::uint16_t mss, std::optional<std::uint8_t> window_scale,
                                   bool sack_permitted = false);

// A received range [begin, end) for a SACK option (RFC 2018 3).
struct TcpSackBlock {
  std::uint32_t begin = 0, end = 0;
};
inline constexpr std::size_t tcp_max_sack_blocks = 4;  // what fits in 40 bytes without timestamps
inline constexpr std::size_t tcp_max_sack_option_len = 2 + 2 + 8 * tcp_max_sack_blocks;

// Two NOPs, then a SACK option with up to four blocks: 0 (no blocks) or 12 to 36 bytes.
std::size_t encode_tcp_sack_option(std::span<std::uint8_t, tcp_max_sack_option_len> out,
                                   std::span<const TcpSackBlock> blocks);

}  // namespace tarnel::netstack
