#pragma once
// wait_any(sources...) waits until one of its sources is ready and returns the index (0-based, in
// argument order) of the first ready one in cyclic order from a start drawn uniformly at random,
// drawn afresh each time it looks at its sources. The caller then takes from that source without
// waiting.
//
// A source is anything with `bool is_ready() const` and `void add_waiter(detail::WaitNode&)`; the
// latter registers a node to be notified when the source may have become ready (a node that is
// notified without the source being ready only costs another look). Receiver<T>, Timer,
// StdinReader and UnixListener are sources.

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace tarnel::runtime {

template <class S>
concept WaitSource = requires(S& source, const S& const_source, detail::WaitNode& node) {
  { const_source.is_ready() } -> std::convertible_to<bool>;
  source.add_waiter(node);
};

namespace detail {

struct SourceRef {
  void* source;
  bool (*is_ready)(const void*);
  void (*add_waiter)(void*, WaitNode&);

  template <class S>
  static SourceRef of(S& source) {
    return SourceRef{
        &source,
        [](const void* s) { return static_cast<bool>(static_cast<const S*>(s)->is_ready()); },
        [](void* s, WaitNode& node) { static_cast<S*>(s)->add_waiter(node); }};
  }
};

Task<std::size_t> wait_first_ready(std::span<const SourceRef> sources);

// Uniform in [0, count); count > 0.
std::size_t random_index(std::size_t count);

}  // namespace detail

template <WaitSource... Sources>
requires(sizeof...(Sources) > 0) Task<std::size_t> wait_any(Sources&... sources) {
  const std::array<detail::SourceRef, sizeof...(Sources)> refs{detail::SourceRef::of(sources)...};
  co_return co_await detail::wait_first_ready(std::span<const detail::SourceRef>(refs));
}

}  // namespace tarnel::runtime
