// Out-of-order ranges of the receive window. The bytes themselves already sit in the receive ring
// at their offsets; this only remembers which ranges past rcv_nxt hold data, in a small fixed
// table, so that nothing is allocated per segment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/seq.hpp"
#include "netstack/tcp/segment.hpp"

namespace tarnel::netstack {

class Reassembly {
 public:
  static constexpr std::size_t max_ranges = 8;

  // Records [begin, end); false when the table is full and the range touches none it holds.
  bool add(SeqNum begin, SeqNum end);
  // With rcv_nxt moved to `rcv_nxt`, takes the ranges that now join it; returns the new rcv_nxt
  // (at the end of the data that is now in order).
  SeqNum advance(SeqNum rcv_nxt);
  void clear() { count_ = 0; }
  std::size_t count() const { return count_; }
  // Up to out.size() ranges for SACK blocks (RFC 2018 4): the one holding the latest segment
  // first, then the others from the lowest. Returns how many were written.
  std::size_t sack_blocks(std::span<TcpSackBlock> out) const;
  bool empty() const { return count_ == 0; }

 private:
  struct Range {
    SeqNum begin, end;
  };
  void remove_at(std::size_t i);

  std::array<Range, max_ranges> ranges_{};  // disjoint, not touching, sorted by begin
  std::size_t count_ = 0;
  SeqNum latest_;  // the start of the last range added
};

}  // namespace tarnel::netstack
