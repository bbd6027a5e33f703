// An in-memory frame device: frames pushed into `rx` are what the interface receives; `tx`
// collects what it sends.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "netstack/device.hpp"

namespace tarnel::netstack::testing {

class TestDevice final : public Device {
 public:
  std::optional<Frame> receive() override {
    if (rx.empty()) return std::nullopt;
    Frame frame = std::move(rx.front());
    rx.pop_front();
    return frame;
  }
  std::span<std::uint8_t> transmit(std::size_t len) override {
    return tx.emplace_back(len, std::uint8_t{0});
  }

  void push(Frame frame) { rx.push_back(std::move(frame)); }
  // Takes every frame sent so far.
  std::vector<Frame> take() {
    std::vector<Frame> out(std::make_move_iterator(tx.begin()), std::make_move_iterator(tx.end()));
    tx.clear();
    return out;
  }

  std::deque<Frame> rx;
  std::deque<Frame> tx;
};

}  // namespace tarnel::netstack::testing
