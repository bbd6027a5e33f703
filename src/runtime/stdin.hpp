#pragma once
// Reads of standard input, each run on the reader's own detached thread so that the runtime's
// thread never blocks on it. The thread hands each outcome back through asio::post; a read still
// blocked when the reader or the whole runtime is destroyed is abandoned: it finishes (or not) on
// its own, touches nothing of the runtime, and never delays the process's exit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace tarnel::runtime {

namespace detail {
struct StdinCore;
}

class StdinReader {  // a wait_any source; waiting on it starts a read if none is in progress
 public:
  explicit StdinReader(std::size_t buffer_len);
  StdinReader(std::size_t buffer_len, int fd);  // reads fd instead of 0 (for tests)
  StdinReader(StdinReader&&) noexcept;
  StdinReader& operator=(StdinReader&&) noexcept;
  ~StdinReader();

  void start();  // begins one read unless one is in progress or completed and not yet taken
  bool is_ready() const;  // the current read has completed
  // The completed read's outcome: bytes read, 0 for end of file (also for EBADF); EINTR is retried
  // on the thread, and on a non-blocking descriptor EAGAIN waits there until it is readable.
  // Without a completed read: Error::os(EAGAIN).
  Result<std::size_t> take();
  Task<Result<std::size_t>> read();  // start() if needed, wait, take()
  // What the last taken read put in the buffer; valid until the next start().
  std::span<const std::uint8_t> last_bytes() const;
  void add_waiter(detail::WaitNode& node);

 private:
  void stop_worker();
  std::shared_ptr<detail::StdinCore> core_;
};

}  // namespace tarnel::runtime
