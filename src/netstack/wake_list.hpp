// The handles of the sockets that something may have given work since the interface last took
// the list: an operation of their owner, or a segment's arrival. Each handle is on it once.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tarnel::netstack {

class WakeList {
 public:
  void wake(std::size_t handle) {
    if (handle >= on_list_.size()) on_list_.resize(handle + 1);
    if (on_list_[handle]) return;
    on_list_[handle] = true;
    handles_.push_back(handle);
  }
  std::span<const std::size_t> handles() const { return handles_; }
  void clear() {
    for (const std::size_t handle : handles_) on_list_[handle] = false;
    handles_.clear();
  }

 private:
  std::vector<bool> on_list_;
  std::vector<std::size_t> handles_;
};

}  // namespace tarnel::netstack
