// The stack's random generator: splitmix64, seeded once from the interface seed, so the same seed
// and the same inputs give the same initial sequence numbers.
#pragma once

#include <cstdint>

namespace tarnel::netstack {

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next_u64() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }

 private:
  std::uint64_t state_;
};

}  // namespace tarnel::netstack
