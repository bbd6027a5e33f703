// run_network: start-up, the first wait, then passes of the main loop. A pass flushes the frames
// the stack queued, waits for the first of a frame, a relay event, the stop signal or the stack's
// next deadline, takes everything else already waiting, and then runs the stack over the whole
// batch without waiting again. Locals are declared in the order their release must run backwards
// at the end: events, connections, names, sockets, queues, channels, the frames write half,
// standard input, the listener.

#include "engine/network.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/connections.hpp"
#include "engine/dns_responder.hpp"
#include "engine/fake_dns.hpp"
#include "engine/frame_link.hpp"
#include "engine/virtual_network.hpp"
#include "relay/types.hpp"
#include "runtime/timer.hpp"
#include "runtime/unix_stream.hpp"
#include "runtime/wait_any.hpp"

namespace tarnel::engine {

namespace {

using runtime::Result;

// How long the main wait may last: the stack's poll delay, capped at max_poll_delay.
std::chrono::microseconds main_wait_delay(VirtualNetwork& net) {
  const auto delay = net.interface.poll_delay(stack_now(), net.sockets);
  const std::chrono::microseconds cap = max_poll_delay;
  if (!delay) return cap;
  return std::min(std::chrono::microseconds(std::max<netstack::Duration>(*delay, 0)), cap);
}

// The first wait: the one frames client, or anything at all on standard input.
runtime::Task<Result<std::optional<runtime::UnixStream>>> await_client(
    runtime::UnixListener& listener, runtime::StdinReader& stdin_reader) {
  for (;;) {
    if (co_await runtime::wait_any(listener, stdin_reader) == 1) {
      co_return std::optional<runtime::UnixStream>{};
    }
    auto accepted = listener.try_accept();
    if (!accepted) co_return accepted.error();
    if (accepted.value()) co_return std::move(accepted.value());
  }
}

// A socket file at the path is one an earlier run left behind. Anything else there (a file, a
// symlink, a fifo) may be the user's and stays; the bind then fails with "address in use".
void remove_leftover_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

template <class T>
void drain(runtime::Receiver<T>& receiver, std::vector<T>& batch) {
  while (auto item = receiver.try_recv()) batch.push_back(std::move(*item));
}

}  // namespace

runtime::Task<Result<void>> run_network(Config config, StdinWatch watch_stdin) {
  remove_leftover_socket(config.frames);
  auto bound = runtime::UnixListener::bind(config.frames);
  if (!bound) co_return bound.error();
  runtime::UnixListener listener = std::move(bound.value());
  runtime::StdinReader first_read(1);
  first_read.start();

  auto client = co_await await_client(listener, first_read);
  if (!client) co_return client.error();
  if (!client.value()) co_return Result<void>{};
  ::unlink(config.frames.c_str());

  auto [read_half, write_half] = std::move(*client.value()).split();
  auto [frame_sender, frame_receiver] = runtime::bounded_channel<Frame>(frame_channel_capacity);
  runtime::spawn(read_frames(std::move(read_half), std::move(frame_sender)));
  auto [stop_sender, stop_receiver] = runtime::bounded_channel<Stop>(1);
  runtime::spawn(watch_stdin(std::move(stop_sender), std::move(first_read)));

  VirtualNetwork net(config);
  FakeDns fake_dns(config.fake_net);
  ConnectionTable conns;
  auto [event_sender, event_receiver] = runtime::unbounded_channel<relay::RelayEvent>();
  const RelayContext relay_context{.streams = config.streams, .events = event_sender};

  FlushBuffers flush_buffers;
  std::vector<Frame> frame_batch;
  std::vector<relay::RelayEvent> event_batch;
  for (bool first_pass = true;; first_pass = false) {
    if (!first_pass) {
      auto flushed = co_await flush_frames(write_half, net.device.tx_queue, flush_buffers);
      if (!flushed) co_return flushed;
    }
    {
      runtime::Timer timer(std::chrono::steady_clock::now() + main_wait_delay(net));
      switch (co_await runtime::wait_any(frame_receiver, event_receiver, stop_receiver, timer)) {
        case 0:
          if (auto frame = frame_receiver.try_recv()) {
            frame_batch.push_back(std::move(*frame));
          } else {
            co_return Result<void>{};  // the frames connection ended
          }
          break;
        case 1:
          if (auto event = event_receiver.try_recv()) event_batch.push_back(std::move(*event));
          break;
        case 2:
          co_return Result<void>{};  // the stop signal, or the watcher gone
        default:
          break;
      }
    }
    drain(frame_receiver, frame_batch);
    drain(event_receiver, event_batch);
    conns.intercept_frames(frame_batch, net, fake_dns, relay_context);
    for (relay::RelayEvent& event : event_batch) conns.apply_event(std::move(event), net);
    event_batch.clear();
    net.poll();
    answer_dns_queries(fake_dns, net.sockets.udp(net.dns_socket));
    conns.pump_and_remove(net);
    net.poll();
  }
}

}  // namespace tarnel::engine
