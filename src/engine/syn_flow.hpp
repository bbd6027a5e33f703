#pragma once
// Which raw frames open a guest connection: a TCP SYN without ACK, read in the frame ahead of the
// stack, so that its socket can be made before the stack sees the SYN.

#include <cstdint>
#include <optional>
#include <span>

#include "relay/types.hpp"

namespace tarnel::engine {

using relay::FlowKey;

// The 4-tuple of an IPv4 TCP segment with SYN set and ACK clear, or nothing. Only the lengths,
// the EtherType, the protocol and those two flags decide: no version, checksum, fragment field,
// address or port is looked at (port 0 passes). Reads in place and allocates nothing.
std::optional<FlowKey> syn_flow(std::span<const std::uint8_t> frame);

}  // namespace tarnel::engine
