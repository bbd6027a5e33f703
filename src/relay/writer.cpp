#include "relay/writer.hpp"

#include <utility>

namespace tarnel::relay {

runtime::Task<void> write_stream(runtime::WriteHalf stream,
                                 runtime::Receiver<std::vector<std::uint8_t>> chunks) {
  // Everything is used straight from the parameters: the frame goes as soon as the task ends, and
  // its parameters are released in reverse order, the channel first and then the write half.
  for (;;) {
    std::optional<std::vector<std::uint8_t>> chunk = co_await chunks.recv();
    if (!chunk) {
      // A failed shutdown is tried once more when the half is released.
      (void)stream.shutdown();
      co_return;
    }
    if (!co_await stream.write_all(*chunk)) co_return;
  }
}

}  // namespace tarnel::relay
