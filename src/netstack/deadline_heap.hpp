// The deadlines of the sockets, earliest first: a binary heap that knows where each handle sits,
// so that a socket's deadline moves in place. A move costs O(log n) at most, and next to nothing
// when the socket stays where it was (a busy socket's timer moving on, still the earliest or
// still behind its children).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "netstack/types.hpp"

namespace tarnel::netstack {

class DeadlineHeap {
 public:
  // Gives `handle` the deadline `at`; none takes it out.
  void set(std::size_t handle, std::optional<Instant> at);
  std::optional<Instant> earliest() const;
  // Appends, in no order, every handle whose deadline is at or before `now`.
  void due(Instant now, std::vector<std::size_t>& out) const;

 private:
  struct Entry {
    Instant at = 0;
    std::size_t handle = 0;
  };
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  void put(std::size_t index, Entry entry);
  void sift_up(std::size_t index);
  void sift_down(std::size_t index);
  void due_from(std::size_t index, Instant now, std::vector<std::size_t>& out) const;

  std::vector<Entry> heap_;
  std::vector<std::size_t> index_of_;  // by handle: its place in heap_, or none
};

}  // namespace tarnel::netstack
