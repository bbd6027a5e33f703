// How a relay runs: connect, write the header line, read exactly one byte (the ack, whatever its
// value), so that anything the peer sent after it stays in the stream as the first data. Any
// failure up to there is reported as Failed and nothing else. Then the write half and the to-stream
// channel go to the writer task, and the relay reads the stream in chunks of up to max_chunk_len
// bytes into one buffer; each chunk's permits are taken from the budget before it is reported, so
// a guest that reads nothing stops the relay reading, and the peer's writes stall in the socket.
// The end of the stream, a read error, or an engine that no longer listens ends the reading with
// Eof; the relay then waits for the writer, which may still be carrying the guest's bytes.

#include "relay/relay.hpp"

#include <array>
#include <memory>
#include <span>
#include <utility>

#include "relay/writer.hpp"
#include "runtime/unix_stream.hpp"

namespace tarnel::relay {
namespace {

using Chunk = std::vector<std::uint8_t>;

runtime::Task<bool> send_header_and_take_ack(runtime::ReadHalf& reader, runtime::WriteHalf& writer,
                                             std::span<const std::uint8_t> header) {
  if (!co_await writer.write_all(header)) co_return false;
  std::array<std::uint8_t, 1> ack{};
  const runtime::Result<std::size_t> got = co_await reader.read(ack);
  co_return got.ok() && got.value() == 1;
}

// Reads until the end of the stream, a read error, or an engine that is gone.
runtime::Task<void> report_stream(runtime::ReadHalf& reader, runtime::Semaphore& budget,
                                  runtime::UnboundedSender<RelayEvent>& events, ConnectionId id) {
  // Not zero-filled: an idle connection's buffer then costs no resident pages until bytes come.
  const auto storage = std::make_unique_for_overwrite<std::uint8_t[]>(max_chunk_len);
  const std::span<std::uint8_t> buffer(storage.get(), max_chunk_len);
  for (;;) {
    const runtime::Result<std::size_t> got = co_await reader.read(buffer);
    if (!got || got.value() == 0) co_return;
    const std::size_t len = got.value();
    co_await budget.acquire(len);
    if (!events.send(
            Data{id, Chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(len))})) {
      co_return;
    }
  }
}

}  // namespace

runtime::Task<void> relay_connection(std::string streams, std::vector<std::uint8_t> header,
                                     runtime::Receiver<std::vector<std::uint8_t>> chunks,
                                     runtime::UnboundedSender<RelayEvent> events,
                                     std::shared_ptr<runtime::Semaphore> budget, ConnectionId id) {
  // The parameters are used in place, so they are released in reverse order when the frame goes,
  // right after the body ends: budget, event sender, to-stream channel, header, path; the stream
  // halves, locals of the body, go before them, and after any report has been sent.
  runtime::Result<runtime::UnixStream> connected = co_await runtime::UnixStream::connect(streams);
  if (!connected) {
    (void)events.send(Failed{id});
    co_return;
  }
  auto [reader, writer] = std::move(connected.value()).split();
  if (!co_await send_header_and_take_ack(reader, writer, header)) {
    (void)events.send(Failed{id});
    co_return;
  }

  runtime::JoinHandle writer_task =
      runtime::spawn(write_stream(std::move(writer), std::move(chunks)));
  co_await report_stream(reader, *budget, events, id);
  (void)events.send(Eof{id});
  co_await writer_task.join();
}

}  // namespace tarnel::relay
