// A count per reason, for an enum whose last member Count says how many reasons there are: how
// the interface and the TCP socket tell tests (and anyone curious) why they dropped what they did.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>

namespace tarnel::netstack {

template <class Reason>
class ReasonCounters {
 public:
  static constexpr std::size_t reason_count = static_cast<std::size_t>(Reason::Count);

  std::uint64_t operator[](Reason reason) const {
    return counts_[static_cast<std::size_t>(reason)];
  }
  void count(Reason reason) { ++counts_[static_cast<std::size_t>(reason)]; }
  std::uint64_t total() const {
    return std::accumulate(counts_.begin(), counts_.end(), std::uint64_t{0});
  }

 private:
  std::array<std::uint64_t, reason_count> counts_{};
};

}  // namespace tarnel::netstack
