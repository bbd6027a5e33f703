// The writer task on one end of a Unix stream pair; the test reads the other end.

#include "relay/writer.hpp"

#include <string>
#include <variant>
#include <vector>

#include "relay/support/relay_harness.hpp"

namespace tarnel::relay::testing {
namespace {

struct Writing {
  runtime::Sender<Bytes> to_stream;
  runtime::ReadHalf peer;
  runtime::JoinHandle task;
};

// The writer on one end; the peer keeps only the read half of the other, so the peer itself
// never ends the stream.
Writing start_writer() {
  auto [ours, theirs] = stream_pair();
  auto [to_stream, chunks] = runtime::bounded_channel<Bytes>(to_stream_capacity);
  auto [unused_read, write] = std::move(ours).split();
  auto [peer_read, peer_write] = std::move(theirs).split();
  runtime::JoinHandle task = runtime::spawn(write_stream(std::move(write), std::move(chunks)));
  return Writing{std::move(to_stream), std::move(peer_read), std::move(task)};
}

runtime::Task<void> chunks_back_to_back(std::vector<Bytes> chunks) {
  Writing w = start_writer();
  for (const auto& chunk : chunks) CO_ASSERT(queue_chunk(w.to_stream, chunk));
  { auto gone = std::move(w.to_stream); }
  EXPECT_EQ(co_await read_to_end(w.peer), concat(chunks));
  co_await w.task.join();
}

TEST(Writer, ChunksReachThePeerBackToBackThenTheEndOfStream) {
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
  };
  std::vector<Bytes> many_large(12, pattern(max_chunk_len, 1));
  many_large.push_back(pattern(1, 2));
  many_large.push_back(pattern(777, 3));
  const Case cases[] = {
      {"no chunk", {}},
      {"one byte", {pattern(1, 4)}},
      {"one largest chunk", {pattern(max_chunk_len, 5)}},
      {"more than the socket holds", many_large},
      {"a full channel of single bytes", std::vector<Bytes>(to_stream_capacity, pattern(1, 6))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_runtime(chunks_back_to_back(c.chunks));
  }
}

runtime::Task<void> chunks_after_the_channel_ends_while_writing() {
  Writing w = start_writer();
  const std::vector<Bytes> first = {pattern(max_chunk_len, 7), pattern(max_chunk_len, 8)};
  for (const auto& chunk : first) CO_ASSERT(queue_chunk(w.to_stream, chunk));
  const Bytes head = co_await read_exactly(w.peer, 1000);
  const std::vector<Bytes> second = {pattern(max_chunk_len, 9), pattern(5, 10)};
  for (const auto& chunk : second) CO_ASSERT(queue_chunk(w.to_stream, chunk));
  { auto gone = std::move(w.to_stream); }
  const Bytes rest = co_await read_to_end(w.peer);
  EXPECT_EQ(concat({head, rest}), concat({first[0], first[1], second[0], second[1]}));
  co_await w.task.join();
}

TEST(Writer, ChunksStillQueuedWhenTheChannelEndsAreAllWritten) {
  run_on_runtime(chunks_after_the_channel_ends_while_writing());
}

// The peer goes away entirely, so the writer's next write fails.
runtime::Task<void> write_error_closes_the_channel(bool peer_reads_first) {
  auto [ours, theirs] = stream_pair();
  auto [to_stream, chunks] = runtime::bounded_channel<Bytes>(to_stream_capacity);
  auto [unused_read, write] = std::move(ours).split();
  for (int i = 0; i < 3; ++i) CO_ASSERT(queue_chunk(to_stream, pattern(max_chunk_len, 11)));
  runtime::JoinHandle task = runtime::spawn(write_stream(std::move(write), std::move(chunks)));
  {
    auto [peer_read, peer_write] = std::move(theirs).split();
    if (peer_reads_first) CO_ASSERT((co_await read_exactly(peer_read, 100)).size() == 100);
  }
  // The queued chunks may all have fit in the socket before the peer went: one more to write.
  (void)queue_chunk(to_stream, pattern(10, 12));
  co_await task.join();
  auto reserved = to_stream.try_reserve();
  CO_ASSERT(std::holds_alternative<runtime::ReserveError>(reserved));
  EXPECT_EQ(std::get<runtime::ReserveError>(reserved), runtime::ReserveError::Closed);
  EXPECT_TRUE(to_stream.is_closed());
}

TEST(Writer, WriteErrorEndsTheWriterAndClosesTheToStreamChannel) {
  for (bool peer_reads_first : {false, true}) {
    SCOPED_TRACE(peer_reads_first ? "peer read some first" : "peer gone before any write");
    run_on_runtime(write_error_closes_the_channel(peer_reads_first));
  }
}

}  // namespace
}  // namespace tarnel::relay::testing
