// Out-of-order ranges: a sorted table of disjoint ranges; a new range swallows every range it
// overlaps or touches.
#include "netstack/tcp/reassembly.hpp"

namespace tarnel::netstack {

bool Reassembly::add(SeqNum begin, SeqNum end) {
  if (!(begin < end)) return true;
  latest_ = begin;
  std::size_t i = 0;
  while (i < count_ && ranges_[i].end < begin) ++i;  // ranges wholly before, not touching
  std::size_t j = i;
  while (j < count_ && ranges_[j].begin <= end) {  // ranges that overlap or touch
    begin = seq_min(begin, ranges_[j].begin);
    end = seq_max(end, ranges_[j].end);
    ++j;
  }
  if (i == j) {
    if (count_ == max_ranges) return false;
    for (std::size_t k = count_; k > i; --k) ranges_[k] = ranges_[k - 1];
    ++count_;
  } else {
    for (std::size_t k = j; k < count_; ++k) ranges_[i + 1 + (k - j)] = ranges_[k];
    count_ -= j - i - 1;
  }
  ranges_[i] = Range{begin, end};
  return true;
}

SeqNum Reassembly::advance(SeqNum rcv_nxt) {
  while (count_ > 0 && ranges_[0].begin <= rcv_nxt) {
    rcv_nxt = seq_max(rcv_nxt, ranges_[0].end);
    remove_at(0);
  }
  return rcv_nxt;
}

std::size_t Reassembly::sack_blocks(std::span<TcpSackBlock> out) const {
  std::size_t n = 0;
  std::size_t first = count_;
  for (std::size_t i = 0; i < count_; ++i) {
    if (ranges_[i].begin <= latest_ && latest_ < ranges_[i].end) first = i;
  }
  if (first < count_ && n < out.size()) {
    out[n++] = TcpSackBlock{ranges_[first].begin.value, ranges_[first].end.value};
  }
  for (std::size_t i = 0; i < count_ && n < out.size(); ++i) {
    if (i != first) out[n++] = TcpSackBlock{ranges_[i].begin.value, ranges_[i].end.value};
  }
  return n;
}

void Reassembly::remove_at(std::size_t i) {
  for (std::size_t k = i + 1; k < count_; ++k) ranges_[k - 1] = ranges_[k];
  --count_;
}

}  // namespace tarnel::netstack
