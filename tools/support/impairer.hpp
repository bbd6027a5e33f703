#pragma once
// A seeded lossy link for one direction of frames, on the wall clock: each frame is dropped with
// one chance, or held back with another and let go right after the next frame (or once its hold
// has run out, so a last frame is never stuck). The same seed and the same frames in the same
// order give the same fates. tap-bridge and the stack server put one on each direction.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "netstack/rng.hpp"

namespace tarnel::tools {

// Percentages of the frames dropped, and of those held back behind the next one.
struct Impairment {
  double drop_percent = 0;
  double reorder_percent = 0;
};

class Impairer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds hold_time{20};

  Impairer(Impairment impairment, std::uint64_t seed) : impairment_(impairment), rng_(seed) {}

  // Offers one frame; `emit(std::span<const std::uint8_t>)` is called for every frame that goes
  // on, in the order it goes.
  template <typename Emit>
  void offer(std::span<const std::uint8_t> frame, Emit&& emit) {
    if (!admit(frame)) return;
    emit(frame);
    release(emit);
  }

  // Lets a held frame go once its hold is over.
  template <typename Emit>
  void release_due(Emit&& emit) {
    if (held_ && Clock::now() >= held_until_) release(emit);
  }

  // Lets a held frame go now.
  template <typename Emit>
  void release(Emit&& emit) {
    if (!held_) return;
    std::vector<std::uint8_t> frame = std::move(*held_);
    held_.reset();
    emit(std::span<const std::uint8_t>(frame));
  }

  // Milliseconds until a held frame is due (rounded up, for poll()), or -1 when none is held.
  int timeout_ms() const;

 private:
  // Draws the frame's fate: false when it is dropped or now held back.
  bool admit(std::span<const std::uint8_t> frame);
  bool chance(double percent) { return percent > 0 && rng_.next_unit() * 100 < percent; }

  Impairment impairment_;
  netstack::Rng rng_;
  std::optional<std::vector<std::uint8_t>> held_;
  Clock::time_point held_until_{};
};

}  // namespace tarnel::tools
