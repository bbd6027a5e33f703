#include "runtime/wait_any.hpp"

#include <memory>
#include <random>

namespace tarnel::runtime::detail {

std::size_t random_index(std::size_t count) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

namespace {

std::optional<std::size_t> first_ready(std::span<const SourceRef> sources) {
  const std::size_t start = random_index(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const std::size_t index = (start + i) % sources.size();
    if (sources[index].is_ready(sources[index].source)) return index;
  }
  return std::nullopt;
}

}  // namespace

Task<std::size_t> wait_first_ready(std::span<const SourceRef> sources) {
  co_await coop();
  for (;;) {
    if (auto index = first_ready(sources)) co_return *index;
    // Fresh nodes each round: the ones of the last round were notified or are unlinked now.
    auto nodes = std::make_unique<WaitNode[]>(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
      sources[i].add_waiter(sources[i].source, nodes[i]);
    co_await park();
  }
}

}  // namespace tarnel::runtime::detail
