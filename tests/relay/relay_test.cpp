// The relay against a stream peer played by the test itself, on a real Unix socket.

#include "relay/relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "relay/stream_header.hpp"
#include "relay/support/relay_harness.hpp"
#include "runtime/unix_stream.hpp"

namespace tarnel::relay::testing {
namespace {

using Events = std::vector<std::string>;

// Named, because GCC 12 cannot keep an initializer list's array alive across a co_await.
const Events no_events;
const Events just_eof{"Eof"};
const Events just_failed{"Failed"};
const Bytes no_bytes;

Bytes one_byte(std::uint8_t value) { return Bytes(1, value); }

Bytes test_header() {
  return build_stream_header(FlowKey{{10, 211, 0, 2}, 60000, {10, 212, 0, 7}, 443},
                             std::string("example.com"));
}

struct Peer {
  runtime::ReadHalf read;
  runtime::WriteHalf write;
  int fd;  // for looking at the socket without taking from it
};

runtime::Task<std::optional<Peer>> accept_peer(runtime::UnixListener& listener) {
  auto accepted = co_await listener.accept();
  if (!accepted) co_return std::nullopt;
  const int fd = accepted.value().native_handle();
  auto [read, write] = std::move(accepted.value()).split();
  co_return Peer{std::move(read), std::move(write), fd};
}

// Accepts the relay's stream and takes the header line, checking it is exactly the one given.
runtime::Task<std::optional<Peer>> accept_and_take_header(runtime::UnixListener& listener) {
  auto peer = co_await accept_peer(listener);
  if (!peer) co_return std::nullopt;
  const Bytes header = co_await read_exactly(peer->read, test_header().size());
  EXPECT_EQ(header, test_header());
  co_return peer;
}

bool nothing_waiting(int fd) {
  std::uint8_t byte;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

// ---- the ack byte ----

runtime::Task<void> ack_with_data_in_one_write(std::string path, std::uint8_t ack) {
  auto listener = runtime::UnixListener::bind(path);
  CO_ASSERT(listener.ok());
  StartedRelay relay = start_relay(path, test_header());
  auto peer = co_await accept_and_take_header(listener.value());
  CO_ASSERT(peer.has_value());
  const Bytes payload = pattern(5000, ack);
  Bytes reply = one_byte(ack);
  reply.insert(reply.end(), payload.begin(), payload.end());
  CO_ASSERT(co_await peer->write.write_all(reply));
  auto first = co_await relay.events.recv();
  CO_ASSERT(first.has_value() && std::holds_alternative<Data>(*first));
  EXPECT_EQ(std::get<Data>(*first).bytes, payload);
  EXPECT_EQ(std::get<Data>(*first).id, test_id);
  CO_ASSERT(peer->write.shutdown());
  { auto gone = std::move(relay.to_stream); }
  EXPECT_EQ(describe(co_await collect_events(relay.events)), just_eof);
  EXPECT_EQ(co_await read_to_end(peer->read), no_bytes);
}

TEST(Relay, AckByteOfAnyValueIsTakenAloneAndWhatFollowsIsTheFirstData) {
  for (int ack : {0, 1, 0x0a, 0x7b, 0x80, 0xff}) {
    SCOPED_TRACE("ack " + std::to_string(ack));
    SocketDir dir;
    run_on_runtime(ack_with_data_in_one_write(dir.path("streams"), static_cast<std::uint8_t>(ack)));
  }
}

// ---- failures before the ack byte ----

runtime::Task<void> expect_failed_alone(StartedRelay& relay) {
  EXPECT_EQ(describe(co_await collect_events(relay.events)), just_failed);
  auto reserved = relay.to_stream.try_reserve();
  CO_ASSERT(std::holds_alternative<runtime::ReserveError>(reserved));
  EXPECT_EQ(std::get<runtime::ReserveError>(reserved), runtime::ReserveError::Closed);
}

runtime::Task<void> peer_closes_after_header(std::string path) {
  auto listener = runtime::UnixListener::bind(path);
  CO_ASSERT(listener.ok());
  StartedRelay relay = start_relay(path, test_header());
  CO_ASSERT(queue_chunk(relay.to_stream, text_bytes("never written")));
  { auto peer = co_await accept_and_take_header(listener.value()); }
  co_await expect_failed_alone(relay);
}

TEST(Relay, PeerClosingBeforeTheAckGivesFailedAndClosesTheToStreamChannel) {
  SocketDir dir;
  run_on_runtime(peer_closes_after_header(dir.path("streams")));
}

runtime::Task<void> connect_fails(std::string path) {
  StartedRelay relay = start_relay(path, test_header());
  co_await expect_failed_alone(relay);
}

int bound_socket(const std::string& path, int backlog) {  // backlog < 0: bound, not listening
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind";
  if (backlog >= 0 && listen(fd, backlog) != 0) ADD_FAILURE() << "listen";
  return fd;
}

// One client fills a backlog of zero, so the next connect finds it full.
std::vector<int> full_backlog(const std::string& path) {
  const int listener = bound_socket(path, 0);
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "the first client should fit the backlog";
  }
  return {listener, client};
}

TEST(Relay, StreamThatCannotBeOpenedGivesFailed) {
  struct Case {
    const char* name;
    std::vector<int> (*prepare)(const std::string& path);  // the descriptors to close afterwards
  };
  const Case cases[] = {
      {"no file", [](const std::string&) { return std::vector<int>{}; }},
      {"socket nobody listens on",
       [](const std::string& p) { return std::vector<int>{bound_socket(p, -1)}; }},
      {"regular file",
       [](const std::string& p) {
         close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         return std::vector<int>{};
       }},
      {"backlog full", full_backlog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketDir dir;
    const std::string path = dir.path("streams");
    const std::vector<int> fds = c.prepare(path);
    run_on_runtime(connect_fails(path));
    for (int fd : fds) close(fd);
  }
}

TEST(Relay, PathThatCannotBeASocketAddressGivesFailed) {
  SocketDir dir;
  const std::string prefix = dir.path("");
  for (const std::string& path : {std::string(), prefix + std::string(108 - prefix.size(), 's'),
                                  prefix + std::string(300, 's')}) {
    SCOPED_TRACE("path of " + std::to_string(path.size()) + " bytes");
    run_on_runtime(connect_fails(path));
  }
}

// ---- the end of the peer's data ----

enum class PeerEnd { Close, ShutdownWrite, CloseWithUnreadBytes };

runtime::Task<void> peer_ends_right_after_ack(std::string path, PeerEnd how) {
  auto listener = runtime::UnixListener::bind(path);
  CO_ASSERT(listener.ok());
  StartedRelay relay = start_relay(path, test_header());
  auto peer = co_await accept_and_take_header(listener.value());
  CO_ASSERT(peer.has_value());
  CO_ASSERT(co_await peer->write.write_all(one_byte(0x2a)));
  if (how == PeerEnd::CloseWithUnreadBytes) {
    // Closing with bytes unread resets the stream, so the relay's next read fails.
    CO_ASSERT(queue_chunk(relay.to_stream, text_bytes("ab")));
    CO_ASSERT((co_await read_exactly(peer->read, 1)).size() == 1);
  }
  if (how == PeerEnd::ShutdownWrite) {
    CO_ASSERT(peer->write.shutdown());
  } else {
    peer.reset();
  }
  auto first = co_await relay.events.recv();
  CO_ASSERT(first.has_value());
  EXPECT_EQ(describe(*first), "Eof");
  { auto gone = std::move(relay.to_stream); }
  EXPECT_EQ(describe(co_await collect_events(relay.events)), no_events);
}

TEST(Relay, PeerEndingRightAfterTheAckGivesEofWithoutData) {
  for (PeerEnd how : {PeerEnd::Close, PeerEnd::ShutdownWrite, PeerEnd::CloseWithUnreadBytes}) {
    SCOPED_TRACE(static_cast<int>(how));
    SocketDir dir;
    run_on_runtime(peer_ends_right_after_ack(dir.path("streams"), how));
  }
}

// The peer half-closes first; the guest's bytes still reach it, then the relay half-closes too.
runtime::Task<void> peer_half_closes_then_reads(std::string path) {
  auto listener = runtime::UnixListener::bind(path);
  CO_ASSERT(listener.ok());
  StartedRelay relay = start_relay(path, test_header());
  auto peer = co_await accept_and_take_header(listener.value());
  CO_ASSERT(peer.has_value());
  CO_ASSERT(co_await peer->write.write_all(one_byte(1)));
  CO_ASSERT(peer->write.shutdown());
  auto first = co_await relay.events.recv();
  CO_ASSERT(first.has_value());
  EXPECT_EQ(describe(*first), "Eof");
  co_await settle();
  EXPECT_FALSE(relay.task.is_finished()) << "the relay should wait for its writer";
  const std::vector<Bytes> chunks = {pattern(65536, 1), pattern(3, 2), pattern(40000, 3)};
  for (const auto& chunk : chunks) CO_ASSERT(queue_chunk(relay.to_stream, chunk));
  { auto gone = std::move(relay.to_stream); }
  EXPECT_EQ(co_await read_to_end(peer->read), concat(chunks));
  EXPECT_EQ(describe(co_await collect_events(relay.events)), no_events);
  EXPECT_TRUE(relay.task.is_finished());
}

TEST(Relay, AfterThePeerHalfClosesTheGuestBytesStillGoOutThenTheRelayHalfCloses) {
  SocketDir dir;
  run_on_runtime(peer_half_closes_then_reads(dir.path("streams")));
}

// ---- guest bytes around the ack ----

runtime::Task<void> chunks_queued_before_ack(std::string path) {
  auto listener = runtime::UnixListener::bind(path);
  CO_ASSERT(listener.ok());
  StartedRelay relay = start_relay(path, test_header());
  auto peer = co_await accept_and_take_header(listener.value());
  CO_ASSERT(peer.has_value());
  const std::vector<Bytes> chunks = {pattern(1, 1), pattern(65536, 2), pattern(700, 3)};
  for (const auto& chunk : chunks) CO_ASSERT(queue_chunk(relay.to_stream, chunk));
  co_await settle();
  EXPECT_TRUE(nothing_waiting(peer->fd)) << "guest bytes were written before the ack";
  CO_ASSERT(co_await peer->write.write_all(one_byte(0)));
  { auto gone = std::move(relay.to_stream); }
  EXPECT_EQ(co_await read_to_end(peer->read), concat(chunks));
  CO_ASSERT(peer->write.shutdown());
  EXPECT_EQ(describe(co_await collect_events(relay.events)), just_eof);
}

TEST(Relay, GuestBytesQueuedBeforeTheAckAreWrittenAfterItInOrder) {
  SocketDir dir;
  run_on_runtime(chunks_queued_before_ack(dir.path("streams")));
}

// ---- the peer's bytes ----

runtime::Task<void> write_and_shut_down(runtime::WriteHalf write, Bytes bytes) {
  EXPECT_TRUE(co_await write.write_all(bytes));
  EXPECT_TRUE(write.shutdown());
}

// The test plays the engine as well: it gives each Data's permits back as it takes the bytes.
runtime::Task<void> long_stream_arrives_whole(std::string path) {
  auto listener = runtime::UnixListener::bind(path);
  CO_ASSERT(listener.ok());
  StartedRelay relay = start_relay(path, test_header());
  auto peer = co_await accept_and_take_header(listener.value());
  CO_ASSERT(peer.has_value());
  Bytes sent = one_byte(9);
  const Bytes payload = pattern(3 * engine_budget + 12345, 4);
  sent.insert(sent.end(), payload.begin(), payload.end());
  runtime::JoinHandle writer = runtime::spawn(write_and_shut_down(std::move(peer->write), sent));
  Bytes received;
  while (auto event = co_await relay.events.recv()) {
    const auto* data = std::get_if<Data>(&*event);
    if (data == nullptr) {
      EXPECT_EQ(describe(*event), "Eof");
      break;
    }
    EXPECT_GE(data->bytes.size(), 1u);
    EXPECT_LE(data->bytes.size(), max_chunk_len);
    EXPECT_EQ(data->bytes.capacity(), data->bytes.size()) << "a Data holds exactly its bytes";
    received.insert(received.end(), data->bytes.begin(), data->bytes.end());
    relay.budget->release(data->bytes.size());
  }
  EXPECT_EQ(received, payload);
  { auto gone = std::move(relay.to_stream); }
  EXPECT_EQ(describe(co_await collect_events(relay.events)), no_events);
  co_await writer.join();
}

TEST(Relay, PeerBytesArriveWholeInDataOfOneToMaxChunkLenBytes) {
  SocketDir dir;
  run_on_runtime(long_stream_arrives_whole(dir.path("streams")));
}

// Takes Data events until `total` bytes have been reported, checking that no Data went out
// without its permits having been taken first.
runtime::Task<Bytes> take_data_until(StartedRelay& relay, std::size_t& reported,
                                     std::size_t total) {
  Bytes out;
  while (reported < total) {
    auto event = co_await relay.events.recv();
    if (!event || !std::holds_alternative<Data>(*event)) {
      ADD_FAILURE() << "expected Data, got " << (event ? describe(*event) : "the end");
      break;
    }
    const Bytes& bytes = std::get<Data>(*event).bytes;
    reported += bytes.size();
    EXPECT_LE(reported, engine_budget) << "more reported than the budget allows";
    EXPECT_LE(relay.budget->available(), engine_budget - std::min(reported, engine_budget));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  co_return out;
}

runtime::Task<void> budget_holds_the_relay(std::string path) {
  auto listener = runtime::UnixListener::bind(path);
  CO_ASSERT(listener.ok());
  StartedRelay relay = start_relay(path, test_header());
  auto peer = co_await accept_and_take_header(listener.value());
  CO_ASSERT(peer.has_value());
  CO_ASSERT(co_await peer->write.write_all(one_byte(0)));
  // Block by block, so that the peer never waits on a relay that has stopped reading.
  const Bytes payload = pattern(engine_budget + max_chunk_len, 5);
  std::size_t reported = 0;
  Bytes received;
  for (std::size_t start = 0; start < engine_budget; start += max_chunk_len) {
    const auto block = std::span<const std::uint8_t>(payload).subspan(start, max_chunk_len);
    CO_ASSERT(co_await peer->write.write_all(block));
    const Bytes got = co_await take_data_until(relay, reported, start + max_chunk_len);
    received.insert(received.end(), got.begin(), got.end());
  }
  CO_ASSERT(relay.budget->available() == 0);
  // One chunk more than the budget allows: the relay reads it and waits for all of its permits.
  CO_ASSERT(co_await peer->write.write_all(
      std::span<const std::uint8_t>(payload).subspan(engine_budget)));
  co_await settle();
  EXPECT_FALSE(relay.events.is_ready()) << "Data reported beyond the budget";
  relay.budget->release(max_chunk_len - 1);
  co_await settle();
  EXPECT_FALSE(relay.events.is_ready()) << "Data reported with too few permits";
  relay.budget->release(1);
  while (received.size() < payload.size()) {
    auto event = co_await relay.events.recv();
    CO_ASSERT(event.has_value() && std::holds_alternative<Data>(*event));
    const Bytes& bytes = std::get<Data>(*event).bytes;
    received.insert(received.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(received, payload);
  EXPECT_EQ(relay.budget->available(), 0u);
  CO_ASSERT(peer->write.shutdown());
  { auto gone = std::move(relay.to_stream); }
  EXPECT_EQ(describe(co_await collect_events(relay.events)), just_eof);
}

TEST(Relay, BudgetStopsTheRelayUntilPermitsForTheWholeChunkComeBack) {
  SocketDir dir;
  run_on_runtime(budget_holds_the_relay(dir.path("streams")));
}

// ---- abort ----

runtime::Task<void> abort_before_ack(std::string path) {
  auto listener = runtime::UnixListener::bind(path);
  CO_ASSERT(listener.ok());
  StartedRelay relay = start_relay(path, test_header());
  auto peer = co_await accept_and_take_header(listener.value());
  CO_ASSERT(peer.has_value());
  CO_ASSERT(queue_chunk(relay.to_stream, text_bytes("queued before the ack")));
  relay.task.abort();
  EXPECT_EQ(co_await read_to_end(peer->read), no_bytes) << "the peer should see the end at once";
  EXPECT_EQ(describe(co_await collect_events(relay.events)), no_events);
  auto reserved = relay.to_stream.try_reserve();
  CO_ASSERT(std::holds_alternative<runtime::ReserveError>(reserved));
  EXPECT_EQ(std::get<runtime::ReserveError>(reserved), runtime::ReserveError::Closed);
}

TEST(Relay, AbortBeforeTheAckShowsThePeerTheHeaderThenTheEnd) {
  SocketDir dir;
  run_on_runtime(abort_before_ack(dir.path("streams")));
}

runtime::Task<void> abort_after_ack(std::string path) {
  auto listener = runtime::UnixListener::bind(path);
  CO_ASSERT(listener.ok());
  StartedRelay relay = start_relay(path, test_header());
  auto peer = co_await accept_and_take_header(listener.value());
  CO_ASSERT(peer.has_value());
  CO_ASSERT(co_await peer->write.write_all(text_bytes("+x")));
  auto first = co_await relay.events.recv();
  CO_ASSERT(first.has_value());
  EXPECT_EQ(describe(*first), "Data(1)");
  const std::vector<Bytes> chunks = {pattern(65536, 6), pattern(65536, 7), pattern(10, 8)};
  for (const auto& chunk : chunks) CO_ASSERT(queue_chunk(relay.to_stream, chunk));
  relay.task.abort();
  { auto gone = std::move(relay.to_stream); }
  EXPECT_EQ(co_await read_to_end(peer->read), concat(chunks));
  EXPECT_EQ(describe(co_await collect_events(relay.events)), no_events);
}

TEST(Relay, AbortAfterTheAckLeavesTheWriterToFinishTheQueuedChunks) {
  SocketDir dir;
  run_on_runtime(abort_after_ack(dir.path("streams")));
}

}  // namespace
}  // namespace tarnel::relay::testing
