#include "netstack/deadline_heap.hpp"

namespace tarnel::netstack {

void DeadlineHeap::set(std::size_t handle, std::optional<Instant> at) {
  if (handle >= index_of_.size()) index_of_.resize(handle + 1, none);
  const std::size_t index = index_of_[handle];
  if (index == none) {
    if (!at) return;
    heap_.push_back({*at, handle});
    index_of_[handle] = heap_.size() - 1;
    sift_up(heap_.size() - 1);
  } else if (at) {
    const Instant before = heap_[index].at;
    heap_[index].at = *at;
    if (*at < before) {
      sift_up(index);
    } else {
      sift_down(index);
    }
  } else {
    index_of_[handle] = none;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (index == heap_.size()) return;
    put(index, last);
    sift_up(index);
    sift_down(index_of_[last.handle]);
  }
}

std::optional<Instant> DeadlineHeap::earliest() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.front().at;
}

void DeadlineHeap::due(Instant now, std::vector<std::size_t>& out) const { due_from(0, now, out); }

// Below an entry that is not due, nothing is.
void DeadlineHeap::due_from(std::size_t index, Instant now, std::vector<std::size_t>& out) const {
  if (index >= heap_.size() || heap_[index].at > now) return;
  out.push_back(heap_[index].handle);
  due_from(2 * index + 1, now, out);
  due_from(2 * index + 2, now, out);
}

void DeadlineHeap::put(std::size_t index, Entry entry) {
  heap_[index] = entry;
  index_of_[entry.handle] = index;
}

void DeadlineHeap::sift_up(std::size_t index) {
  const Entry entry = heap_[index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!(entry.at < heap_[parent].at)) break;
    put(index, heap_[parent]);
    index = parent;
  }
  put(index, entry);
}

void DeadlineHeap::sift_down(std::size_t index) {
  const Entry entry = heap_[index];
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= heap_.size()) break;
    if (child + 1 < heap_.size() && heap_[child + 1].at < heap_[child].at) ++child;
    if (!(heap_[child].at < entry.at)) break;
    put(index, heap_[child]);
    index = child;
  }
  put(index, entry);
}

}  // namespace tarnel::netstack
