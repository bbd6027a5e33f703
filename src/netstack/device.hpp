// The frame device the interface polls: a receive queue it takes frames from and a transmit queue
// it appends frames to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netstack/types.hpp"

namespace tarnel::netstack {

class Device {
 public:
  virtual ~Device() = default;
  // The front frame of the receive queue, or nothing when it is empty.
  virtual std::optional<Frame> receive() = 0;
  // Appends a zero-filled frame of exactly `len` bytes to the transmit queue and returns it to be
  // filled in place; valid until the next call on the device.
  virtual std::span<std::uint8_t> transmit(std::size_t len) = 0;
};

}  // namespace tarnel::netstack
