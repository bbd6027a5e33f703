#pragma once
// Turns the process's arguments into a Config, or the message of the first problem found.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/config.hpp"
#include "netstack/types.hpp"

namespace tarnel {

// The first element is the program name. The result is a Config or an error message (without the
// diagnostic prefix).
std::variant<engine::Config, std::string> parse_args(std::span<const std::string_view> args);

// Dotted-decimal IPv4: four groups of 1-3 digits, each 0-255, no leading zero in a group of two or
// three digits, at most 15 characters, nothing else.
std::optional<netstack::Ipv4Addr> parse_ipv4(std::string_view text);

// An optional "+", then decimal digits (leading zeros allowed), value 0 to 32.
std::optional<std::uint8_t> parse_prefix(std::string_view text);

}  // namespace tarnel
