// TCP option lists (RFC 9293 3.2): walking, checking, and the few options our SYNs and ACKs carry.
#include "netstack/tcp/options.hpp"

#include <algorithm>

namespace tarnel::netstack {
namespace {

// The RFC length of an option we understand, or 0 for any other kind.
std::size_t known_length(std::uint8_t kind) {
  switch (kind) {
    case tcp_option::mss:
      return 4;
    case tcp_option::window_scale:
      return 3;
    case tcp_option::sack_permitted:
      return 2;
    case tcp_option::timestamps:
      return 10;
    default:
      return 0;
  }
}

// Calls visit(kind, body) for each option up to the end-of-list; false on a malformed list.
template <typename Visit>
bool walk_options(std::span<const std::uint8_t> options, Visit&& visit) {
  std::size_t i = 0;
  while (i < options.size()) {
    std::uint8_t kind = options[i];
    if (kind == tcp_option::end) return true;
    if (kind == tcp_option::nop) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) return false;
    std::size_t len = options[i + 1];
    if (len < 2 || len > options.size() - i) return false;
    std::size_t expected = known_length(kind);
    if (expected != 0 && len != expected) return false;
    visit(kind, options.subspan(i + 2, len - 2));
    i += len;
  }
  return true;
}

}  // namespace

bool tcp_options_well_formed(std::span<const std::uint8_t> options) {
  if (options.size() > tcp_max_options_len) return false;
  return walk_options(options, [](std::uint8_t, std::span<const std::uint8_t>) {});
}

bool tcp_options_have_sack(std::span<const std::uint8_t> options) {
  bool found = false;
  walk_options(options, [&found](std::uint8_t kind, std::span<const std::uint8_t>) {
    found = found || kind == tcp_option::sack;
  });
  return found;
}

std::optional<std::uint32_t> tcp_sack_highest_edge(std::span<const std::uint8_t> options) {
  std::optional<std::uint32_t> edge;
  walk_options(options, [&edge](std::uint8_t kind, std::span<const std::uint8_t> body) {
    if (kind != tcp_option::sack) return;
    for (std::size_t at = 4; at + 4 <= body.size(); at += 8) {
      std::uint32_t right = static_cast<std::uint32_t>(body[at]) << 24 |
                            static_cast<std::uint32_t>(body[at + 1]) << 16 |
                            static_cast<std::uint32_t>(body[at + 2]) << 8 | body[at + 3];
      if (!edge || static_cast<std::int32_t>(right - *edge) > 0) edge = right;
    }
  });
  return edge;
}

TcpSynOptions parse_tcp_syn_options(std::span<const std::uint8_t> options) {
  TcpSynOptions out;
  walk_options(options, [&out](std::uint8_t kind, std::span<const std::uint8_t> body) {
    if (kind == tcp_option::mss) {
      out.mss = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
    } else if (kind == tcp_option::window_scale) {
      out.window_scale = body[0];
    } else if (kind == tcp_option::sack_permitted) {
      out.sack_permitted = true;
    }
  });
  return out;
}

std::size_t encode_tcp_syn_options(std::span<std::uint8_t, tcp_max_syn_options_len> out,
                                   std::uint16_t mss, std::optional<std::uint8_t> window_scale,
                                   bool sack_permitted) {
  out[0] = tcp_option::mss;
  out[1] = 4;
  out[2] = static_cast<std::uint8_t>(mss >> 8);
  out[3] = static_cast<std::uint8_t>(mss);
  std::size_t n = 4;
  if (window_scale) {
    out[n++] = tcp_option::nop;
    out[n++] = tcp_option::window_scale;
    out[n++] = 3;
    out[n++] = *window_scale;
  }
  if (sack_permitted) {
    out[n++] = tcp_option::nop;
    out[n++] = tcp_option::nop;
    out[n++] = tcp_option::sack_permitted;
    out[n++] = 2;
  }
  return n;
}

namespace {
void store_u32(std::uint8_t* at, std::uint32_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 24);
  at[1] = static_cast<std::uint8_t>(v >> 16);
  at[2] = static_cast<std::uint8_t>(v >> 8);
  at[3] = static_cast<std::uint8_t>(v);
}
}  // namespace

std::size_t encode_tcp_sack_option(std::span<std::uint8_t, tcp_max_sack_option_len> out,
                                   std::span<const TcpSackBlock> blocks) {
  std::size_t count = std::min(blocks.size(), tcp_max_sack_blocks);
  if (count == 0) return 0;
  out[0] = tcp_option::nop;
  out[1] = tcp_option::nop;
  out[2] = tcp_option::sack;
  out[3] = static_cast<std::uint8_t>(2 + 8 * count);
  for (std::size_t i = 0; i < count; ++i) {
    store_u32(&out[4 + 8 * i], blocks[i].begin);
    store_u32(&out[8 + 8 * i], blocks[i].end);
  }
  return 4 + 8 * count;
}

}  // namespace tarnel::netstack
