#pragma once
// The stack's frame device: two unbounded queues that the engine fills and empties between polls.

#include <deque>
#include <optional>
#include <span>

#include "netstack/device.hpp"
#include "netstack/types.hpp"

namespace tarnel::engine {

class QueueDevice final : public netstack::Device {
 public:
  std::deque<netstack::Frame> rx_queue;  // from the guest, taken by the stack during a poll
  std::deque<netstack::Frame> tx_queue;  // for the guest, written by the next flush

  std::optional<netstack::Frame> receive() override {
    if (rx_queue.empty()) return std::nullopt;
    netstack::Frame frame = std::move(rx_queue.front());
    rx_queue.pop_front();
    return frame;
  }

  std::span<std::uint8_t> transmit(std::size_t len) override { return tx_queue.emplace_back(len); }
};

}  // namespace tarnel::engine
