#include "main/command_line.hpp"

#include <cstdint>

namespace tarnel {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 0.0.0.0, 255.255.255.255 and multicast addresses cannot be the interface's address and the
// next hop of its default route.
bool usable_as_gateway(const netstack::Ipv4Addr& a) {
  return !a.is_unspecified() && !a.is_broadcast() && !a.is_multicast();
}

}  // namespace

std::optional<netstack::Ipv4Addr> parse_ipv4(std::string_view text) {
  if (text.size() > 15) return std::nullopt;
  netstack::Ipv4Addr out;
  std::size_t pos = 0;
  for (std::size_t group = 0; group < 4; ++group) {
    if (group > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && text[start] == '0') return std::nullopt;
    out.octets[group] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<std::uint8_t> parse_prefix(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 32) return std::nullopt;  // also keeps long runs of digits from overflowing
  }
  return static_cast<std::uint8_t>(value);
}

std::variant<engine::Config, std::string> parse_args(std::span<const std::string_view> args) {
  engine::Config config;
  std::optional<std::string> frames;
  std::optional<std::string> streams;
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string_view word = args[i];
    if (i + 1 >= args.size()) return "missing value for " + std::string(word);
    const std::string_view value = args[i + 1];
    if (word == "--frames") {
      frames = std::string(value);
    } else if (word == "--streams") {
      streams = std::string(value);
    } else if (word == "--gateway") {
      auto addr = parse_ipv4(value);
      if (!addr || !usable_as_gateway(*addr)) return "bad --gateway " + std::string(value);
      config.gateway = *addr;
    } else if (word == "--fake-net") {
      auto addr = parse_ipv4(value);
      if (!addr) return "bad --fake-net " + std::string(value);
      config.fake_net = *addr;
    } else if (word == "--prefix") {
      auto prefix = parse_prefix(value);
      if (!prefix) return "bad --prefix " + std::string(value);
      config.prefix = *prefix;
    } else {
      return "unknown flag " + std::string(word);
    }
  }
  if (!frames) return std::string("--frames is required");
  if (!streams) return std::string("--streams is required");
  config.frames = std::move(*frames);
  config.streams = std::move(*streams);
  return config;
}

}  // namespace tarnel
