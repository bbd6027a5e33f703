// A ring of datagrams: metadata slots (length, remote endpoint) over a ring of payload bytes
// that keeps every payload in one piece.
//
// The payload ring is used from `read_` for `used_` bytes. A payload that does not fit in the
// contiguous space at the back is placed at the front of the ring instead, and the bytes skipped
// at the back are charged to its slot (`skip`), so popping it frees them too. An empty ring starts
// again at offset 0, so that a payload of the whole ring's size fits when nothing else is queued.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/types.hpp"

namespace tarnel::netstack {

class DatagramRing {
 public:
  struct Entry {
    std::span<const std::uint8_t> payload;
    Endpoint endpoint;
  };

  DatagramRing(std::size_t slots, std::size_t payload_bytes)
      : slots_(slots), payload_(payload_bytes, std::uint8_t{0}) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  std::size_t slot_capacity() const { return slots_.size(); }
  std::size_t payload_capacity() const { return payload_.size(); }

  // Copies the payload in; false, and nothing queued, when no slot is free or there is no room
  // for the payload in one piece.
  bool push(std::span<const std::uint8_t> payload, Endpoint endpoint) {
    if (count_ == slots_.size()) return false;
    const auto place = find_room(payload.size());
    if (!place) return false;
    const std::size_t write = payload_.empty() ? 0 : (read_ + used_) % payload_.size();
    const std::size_t skip = *place == write ? 0 : payload_.size() - write;
    if (!payload.empty()) std::copy(payload.begin(), payload.end(), payload_.begin() + *place);
    slots_[(first_ + count_) % slots_.size()] = Slot{*place, payload.size(), skip, endpoint};
    used_ += skip + payload.size();
    ++count_;
    return true;
  }

  std::optional<Entry> front() const {
    if (count_ == 0) return std::nullopt;
    const Slot& slot = slots_[first_];
    return Entry{std::span<const std::uint8_t>(payload_).subspan(slot.offset, slot.len),
                 slot.endpoint};
  }

  void pop() {
    if (count_ == 0) return;
    const Slot& slot = slots_[first_];
    const std::size_t freed = slot.skip + slot.len;
    used_ -= freed;
    read_ = used_ == 0 ? 0 : (read_ + freed) % payload_.size();
    first_ = (first_ + 1) % slots_.size();
    --count_;
  }

 private:
  struct Slot {
    std::size_t offset = 0;
    std::size_t len = 0;
    std::size_t skip = 0;  // unused bytes at the ring's back placed before this payload
    Endpoint endpoint;
  };

  // Where a payload of `len` bytes goes, in one piece, or nothing.
  std::optional<std::size_t> find_room(std::size_t len) const {
    const std::size_t cap = payload_.size();
    if (len == 0) return cap == 0 ? 0 : (read_ + used_) % cap;
    if (len > cap - used_) return std::nullopt;
    const std::size_t write = (read_ + used_) % cap;
    if (used_ == 0) return write;  // read_ is 0 on an empty ring
    if (write > read_) {
      if (len <= cap - write) return write;
      if (len <= read_) return std::size_t{0};
      return std::nullopt;
    }
    return len <= read_ - write ? std::optional<std::size_t>(write) : std::nullopt;
  }

  std::vector<Slot> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::vector<std::uint8_t> payload_;
  std::size_t read_ = 0;
  std::size_t used_ = 0;
};

}  // namespace tarnel::netstack
