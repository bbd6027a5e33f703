#pragma once
// A seeded impaired link for one direction of frames: each frame is dropped with one chance,
// or held back with another and let go right after the next frame (or once its hold has run
// out, so a last frame is never stuck). The same seed gives the same fates.

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tarnel::guest {

class ImpairedLink {
 public:
  using Frame = std::vector<std::uint8_t>;
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds hold_time{20};

  ImpairedLink(double drop_percent, double reorder_percent, std::uint64_t seed)
      : drop_percent_(drop_percent), reorder_percent_(reorder_percent), state_(seed) {}

  // Offers one frame; `emit` is called for every frame that goes on, in the order it goes.
  template <typename Emit>
  void offer(Frame frame, Emit&& emit) {
    if (drop_percent_ > 0 && percent() < drop_percent_) return;
    if (!held_ && reorder_percent_ > 0 && percent() < reorder_percent_) {
      held_ = std::move(frame);
      held_until_ = Clock::now() + hold_time;
      return;
    }
    emit(std::move(frame));
    release(emit);
  }

  // Lets a held frame go once its hold is over (or at once with `force`).
  template <typename Emit>
  void release_due(Emit&& emit, bool force = false) {
    if (held_ && (force || Clock::now() >= held_until_)) release(emit);
  }

  // When a held frame must go, if one is held.
  std::optional<Clock::time_point> deadline() const {
    return held_ ? std::optional(held_until_) : std::nullopt;
  }

 private:
  template <typename Emit>
  void release(Emit& emit) {
    if (!held_) return;
    Frame frame = std::move(*held_);
    held_.reset();
    emit(std::move(frame));
  }

  // splitmix64, scaled to [0, 100).
  double percent() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * (100.0 / 9007199254740992.0);
  }

  double drop_percent_;
  double reorder_percent_;
  std::uint64_t state_;
  std::optional<Frame> held_;
  Clock::time_point held_until_{};
};

}  // namespace tarnel::guest
