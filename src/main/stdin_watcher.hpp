#pragma once
// Standard input is the daemon's tie to its parent: its contents are never looked at, and its end
// stops the daemon.

#include "engine/main_loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/stdin.hpp"
#include "runtime/task.hpp"

namespace tarnel {

inline constexpr std::size_t stdin_buffer_len = 64;

// Reads and discards standard input until end of file or an error, then sends one stop signal.
// `pending` is the reader whose one-byte read was started before the frames client connected; the
// watcher waits for that read first, so an end of file that it meets (delivered only once on a
// terminal) still stops the daemon.
runtime::Task<void> watch_stdin(runtime::Sender<engine::Stop> stop, runtime::StdinReader pending);

}  // namespace tarnel
