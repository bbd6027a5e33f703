// The stack's random generator: splitmix64, seeded once from the interface seed, so the same seed
// and the same inputs give the same initial sequence numbers. Header-only and free of I/O, so tools
// and tests that need a reproducible sequence or a well-mixed hash use this one copy.
#pragma once

#include <cstdint>

namespace tarnel::netstack {

// The splitmix64 finalizer: a bijective mix of all 64 input bits, good enough to hash keys and to
// derive independent streams from one seed.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next_u64() {
    state_ += 0x9E3779B97F4A7C15ull;
    return mix64(state_);
  }
  std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }
  // Uniform in [0, 1), from the top 53 bits: as many as a double holds.
  double next_unit() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

}  // namespace tarnel::netstack
