#include "relay/support/relay_harness.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <variant>

#include "relay/relay.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "runtime/wait_any.hpp"

namespace tarnel::relay::testing {

SocketDir::SocketDir() {
  std::string name = "/tmp/tarnel-relay-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = name;
}

SocketDir::~SocketDir() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string SocketDir::path(std::string_view name) const { return dir_ + "/" + std::string(name); }

namespace {

runtime::Task<void> run_then_signal(runtime::Task<void> body, runtime::Sender<bool> done) {
  co_await body;
  (void)co_await done.send(true);
}

runtime::Task<void> run_with_limit(runtime::Task<void> body,
                                   std::chrono::steady_clock::duration limit, bool& finished) {
  auto [done_tx, done_rx] = runtime::bounded_channel<bool>(1);
  runtime::JoinHandle task = runtime::spawn(run_then_signal(std::move(body), std::move(done_tx)));
  runtime::Timer deadline = runtime::Timer::after(limit);
  (void)co_await runtime::wait_any(done_rx, deadline);
  finished = done_rx.try_recv().has_value();
}

}  // namespace

void run_on_runtime(runtime::Task<void> body, std::chrono::steady_clock::duration limit) {
  bool finished = false;
  {
    runtime::Runtime rt;
    rt.block_on(run_with_limit(std::move(body), limit, finished));
  }
  EXPECT_TRUE(finished) << "the test did not end within its time limit";
}

runtime::Task<void> settle() {
  for (int i = 0; i < 256; ++i) co_await runtime::yield_now();
}

Bytes pattern(std::size_t len, std::uint8_t seed) {
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) % 251);
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

runtime::Task<Bytes> read_exactly(runtime::ReadHalf& reader, std::size_t len) {
  Bytes out(len);
  std::size_t got = 0;
  while (got < len) {
    const auto n = co_await reader.read(std::span<std::uint8_t>(out).subspan(got));
    if (!n || n.value() == 0) break;
    got += n.value();
  }
  out.resize(got);
  co_return out;
}

runtime::Task<Bytes> read_to_end(runtime::ReadHalf& reader) {
  Bytes out;
  Bytes buffer(max_chunk_len);
  for (;;) {
    const auto n = co_await reader.read(buffer);
    if (!n) ADD_FAILURE() << "read error: " << n.error().text();
    if (!n || n.value() == 0) co_return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(n.value()));
  }
}

std::pair<runtime::UnixStream, runtime::UnixStream> stream_pair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  auto a = runtime::UnixStream::from_fd(fds[0]);
  auto b = runtime::UnixStream::from_fd(fds[1]);
  if (!a || !b) std::abort();
  return {std::move(a.value()), std::move(b.value())};
}

StartedRelay start_relay(std::string streams, Bytes header, std::size_t permits) {
  auto [to_stream, chunks] = runtime::bounded_channel<Bytes>(to_stream_capacity);
  auto [events_tx, events] = runtime::unbounded_channel<RelayEvent>();
  auto budget = std::make_shared<runtime::Semaphore>(permits);
  runtime::JoinHandle task =
      runtime::spawn(relay_connection(std::move(streams), std::move(header), std::move(chunks),
                                      std::move(events_tx), budget, test_id));
  return StartedRelay{std::move(to_stream), std::move(events), std::move(budget), std::move(task)};
}

std::string describe(const RelayEvent& event) {
  std::string text = std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Data>)
          return "Data(" + std::to_string(e.bytes.size()) + ")";
        if constexpr (std::is_same_v<E, Eof>) return "Eof";
        return "Failed";
      },
      event);
  if (event_id(event) != test_id) text += " of id " + std::to_string(event_id(event));
  return text;
}

std::vector<std::string> describe(const std::vector<RelayEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

runtime::Task<std::vector<RelayEvent>> collect_events(runtime::Receiver<RelayEvent>& events) {
  std::vector<RelayEvent> out;
  while (auto event = co_await events.recv()) out.push_back(std::move(*event));
  co_return out;
}

Bytes data_of(const std::vector<RelayEvent>& events) {
  Bytes out;
  for (const auto& e : events) {
    if (const auto* data = std::get_if<Data>(&e)) {
      out.insert(out.end(), data->bytes.begin(), data->bytes.end());
    }
  }
  return out;
}

bool queue_chunk(runtime::Sender<Bytes>& to_stream, Bytes chunk) {
  auto reserved = to_stream.try_reserve();
  auto* permit = std::get_if<runtime::SendPermit<Bytes>>(&reserved);
  if (permit == nullptr) return false;
  std::move(*permit).send(std::move(chunk));
  return true;
}

}  // namespace tarnel::relay::testing
