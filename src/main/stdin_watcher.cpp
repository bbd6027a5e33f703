#include "main/stdin_watcher.hpp"

namespace tarnel {

namespace {

bool is_end(const runtime::Result<std::size_t>& read) { return !read || read.value() == 0; }

}  // namespace

runtime::Task<void> watch_stdin(runtime::Sender<engine::Stop> stop, runtime::StdinReader pending) {
  if (!is_end(co_await pending.read())) {
    runtime::StdinReader reader(stdin_buffer_len);
    while (!is_end(co_await reader.read())) {
    }
  }
  // The one slot is always free: this is the only signal ever sent. A receiver that is gone has
  // already stopped.
  co_await stop.send(engine::Stop{});
}

}  // namespace tarnel
