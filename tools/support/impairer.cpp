#include "tools/support/impairer.hpp"

#include <algorithm>

namespace tarnel::tools {

bool Impairer::admit(std::span<const std::uint8_t> frame) {
  if (chance(impairment_.drop_percent)) return false;
  // One frame held at a time: the reorder chance is drawn only while none is.
  if (!held_ && chance(impairment_.reorder_percent)) {
    held_.emplace(frame.begin(), frame.end());
    held_until_ = Clock::now() + hold_time;
    return false;
  }
  return true;
}

int Impairer::timeout_ms() const {
  if (!held_) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(held_until_ - Clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace tarnel::tools
