#pragma once
// The engine's one routine: accept the frames client, build the virtual network, run passes.

#include <chrono>
#include <cstddef>

#include "engine/config.hpp"
#include "runtime/channel.hpp"
#include "runtime/error.hpp"
#include "runtime/stdin.hpp"
#include "runtime/task.hpp"

namespace tarnel::engine {

struct Stop {};

// The stdin watcher, handed in by the process entry: it gets the stop channel's sender and the
// reader whose read the first wait started.
using StdinWatch = runtime::Task<void> (*)(runtime::Sender<Stop>, runtime::StdinReader);

inline constexpr std::size_t frame_channel_capacity = 256;
inline constexpr std::chrono::milliseconds max_poll_delay{500};

// Ends normally when standard input ends (or delivers anything before a client connects), when
// the frames connection ends, or on the stop signal; with an error when the frames listener
// cannot be made, the accept fails, or a write to the frames connection fails.
runtime::Task<runtime::Result<void>> run_network(Config config, StdinWatch watch_stdin);

}  // namespace tarnel::engine
