// TCP option lists (RFC 9293 3.2): walking, checking and the few options our SYNs carry.
#include "netstack/tcp/segment.hpp"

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

TcpSynOptions parse_tcp_syn_options(std::span<const std::uint8_t> options) {
  TcpSynOptions out;
  walk_options(options, [&out](std::uint8_t kind, std::span<const std::uint8_t> body) {
    if (kind == tcp_option::mss) {
      out.mss = static_cast<std::uint16_t>((body[0] << 8) | body[1]);
    } else if (kind == tcp_option::window_scale) {
      out.window_scale = body[0];
    }
  });
  return out;
}

std::size_t encode_tcp_syn_options(std::span<std::uint8_t, 8> out, std::uint16_t mss,
                                   std::optional<std::uint8_t> window_scale) {
  out[0] = tcp_option::mss;
  out[1] = 4;
  out[2] = static_cast<std::uint8_t>(mss >> 8);
  out[3] = static_cast<std::uint8_t>(mss);
  if (!window_scale) return 4;
  out[4] = tcp_option::nop;
  out[5] = tcp_option::window_scale;
  out[6] = 3;
  out[7] = *window_scale;
  return 8;
}

}  // namespace tarnel::netstack
