#pragma once
// What the relay and writer tests share: a private socket directory, a runtime run under a time
// limit, a relay started the way the engine starts one, and small read helpers for the test's own
// end of a stream, which plays the stream peer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/pump.hpp"
#include "relay/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/task.hpp"
#include "runtime/unix_stream.hpp"

// ASSERT_* returns from the function, which a coroutine cannot do.
#define CO_ASSERT(condition)                  \
  if (!(condition)) {                         \
    ADD_FAILURE() << "expected: " #condition; \
    co_return;                                \
  }

namespace tarnel::relay::testing {

using Bytes = std::vector<std::uint8_t>;

// The engine's own sizes, so that the relay is tested as the engine runs it. (Only the relay
// library is linked: these are compile-time constants.)
inline constexpr std::size_t engine_budget = engine::budget_permits;
using engine::to_stream_capacity;
inline constexpr ConnectionId test_id = 7;

// A fresh directory under /tmp for one test's socket files; removed with its contents.
class SocketDir {
 public:
  SocketDir();
  ~SocketDir();
  SocketDir(const SocketDir&) = delete;
  SocketDir& operator=(const SocketDir&) = delete;
  std::string path(std::string_view name) const;

 private:
  std::string dir_;
};

// Runs body on a runtime of its own; the test fails if it has not ended within `limit`, and the
// runtime's end then destroys whatever is still waiting.
void run_on_runtime(runtime::Task<void> body,
                    std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

// Gives way often enough for every readiness the reactor holds to be delivered. Used only to show
// that something does not happen (a relay that stays put), never to wait for something to happen.
runtime::Task<void> settle();

Bytes pattern(std::size_t len, std::uint8_t seed);
Bytes text_bytes(std::string_view text);
Bytes concat(const std::vector<Bytes>& parts);

// Fewer bytes than asked only when the stream ends or fails first.
runtime::Task<Bytes> read_exactly(runtime::ReadHalf& reader, std::size_t len);
// Everything up to the end of the stream; a read error fails the test.
runtime::Task<Bytes> read_to_end(runtime::ReadHalf& reader);

// Both ends of a connected Unix stream pair.
std::pair<runtime::UnixStream, runtime::UnixStream> stream_pair();

// What a test keeps of a relay it started: the engine's ends of the channels and of the budget.
struct StartedRelay {
  runtime::Sender<Bytes> to_stream;
  runtime::Receiver<RelayEvent> events;
  std::shared_ptr<runtime::Semaphore> budget;
  runtime::JoinHandle task;
};
StartedRelay start_relay(std::string streams, Bytes header, std::size_t permits = engine_budget);

// "Data(n)", "Eof" or "Failed", with the id appended when it is not test_id.
std::string describe(const RelayEvent& event);
std::vector<std::string> describe(const std::vector<RelayEvent>& events);
// Every event until the channel ends (every relay holding a sender has ended).
runtime::Task<std::vector<RelayEvent>> collect_events(runtime::Receiver<RelayEvent>& events);
// The bytes of the Data events, joined.
Bytes data_of(const std::vector<RelayEvent>& events);

// Queues a chunk on the to-stream channel the way the engine's pump does: without waiting.
bool queue_chunk(runtime::Sender<Bytes>& to_stream, Bytes chunk);

}  // namespace tarnel::relay::testing
