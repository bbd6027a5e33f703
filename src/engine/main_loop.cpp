// run_network: start-up, the first wait, then passes of the main loop.
//
// Start-up binds the frames listener (after removing a socket file an earlier run left there) and
// begins a one-byte read of standard input. The first wait takes the one frames client, or ends
// the run when standard input delivers anything at all, its end included. Then the frames
// connection is split, the frames reader and the stdin watcher are spawned, and the virtual
// network, the fake pool, the connection table and the event channel are built. The first pass
// begins at step 2: the stack has queued nothing yet.
//
// One pass of the main loop:
//   1. Flush: write every frame the stack queued for the guest to the frames connection, oldest
//      first. Nothing else happens while the connection takes no more bytes; a failed write ends
//      the run with its error.
//   2. Main wait: wait for the first of a frame, a relay event, the stop signal, or a timer at
//      the stack's poll delay capped at max_poll_delay. A frame or an event is the first of its
//      batch; the end of the frame channel, the stop signal or the stop channel's end ends the
//      run.
//   3. Drain: take every frame, then every relay event, already waiting, without waiting.
//   4. Intercept: each SYN of a new 4-tuple gets a guest socket and a relay; every frame then goes
//      to the stack's receive queue.
//   5. Events: apply each relay event to its connection.
//   6. Poll: the stack takes in the frames; each new SYN finds its socket listening.
//   7. DNS: answer every query waiting on the DNS socket from the fake pool.
//   8. Pump: move bytes between each guest socket and its relay, for the connections that may
//      have something to move (see ConnectionTable::pump_and_remove).
//   9. Removal: remove the connections that step 8 found finished.
//  10. Second poll: the stack turns what steps 7 and 8 queued into frames, which the next pass's
//      step 1 writes out at once.
// Steps 3 to 10 never wait, so no other task runs during them: the relays, the frames reader and
// the stdin watcher see the effects of a whole pass together.
//
// The whole path of a guest connection:
//   - Out: the guest's SYN is a frame on the frames link (read_frames) -> step 4 reads its 4-tuple
//     (syn_flow) -> open_connection makes the guest socket (make_guest_socket) and spawns the
//     relay (relay_connection) -> the poll of step 6 answers the SYN from that socket -> the relay
//     opens its stream to the stream peer and writes the header line (build_stream_header). The
//     guest's bytes then land in the socket at a poll, step 8 puts them on the to-stream channel,
//     and the relay's writer writes them to the stream.
//   - Back: the relay reads the stream and reports each chunk as a Data event -> step 5 appends it
//     to the connection's `pending` -> step 8 moves it into the guest socket's send buffer,
//     giving the relay its budget back -> the poll of step 10 makes frames of it -> step 1 of the
//     next pass writes them to the frames link.
//
// Locals are declared in the order their release must run backwards at the end: events,
// connections, names, sockets, queues, channels, the frames write half, standard input, the
// listener.

#include "engine/main_loop.hpp"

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

// The sources of each wait, in the order they are handed to wait_any.
enum class FirstWaitSource : std::size_t { client, stdin_read };
enum class MainWaitSource : std::size_t { frame, event, stop, timer };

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
    const std::size_t ready = co_await runtime::wait_any(listener, stdin_reader);
    if (FirstWaitSource{ready} == FirstWaitSource::stdin_read) {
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
  // One timer for every pass: its reactor wait stays armed while the passes move its deadline.
  runtime::Timer timer(std::chrono::steady_clock::now());
  for (bool first_pass = true;; first_pass = false) {
    if (!first_pass) {  // 1
      auto flushed = co_await flush_frames(write_half, net.device.tx_queue, flush_buffers);
      if (!flushed) co_return flushed;
    }
    {  // 2
      timer.set_deadline(std::chrono::steady_clock::now() + main_wait_delay(net));
      const std::size_t ready =
          co_await runtime::wait_any(frame_receiver, event_receiver, stop_receiver, timer);
      switch (MainWaitSource{ready}) {
        case MainWaitSource::frame:
          if (auto frame = frame_receiver.try_recv()) {
            frame_batch.push_back(std::move(*frame));
          } else {
            co_return Result<void>{};  // the frames connection ended
          }
          break;
        case MainWaitSource::event:
          if (auto event = event_receiver.try_recv()) event_batch.push_back(std::move(*event));
          break;
        case MainWaitSource::stop:
          co_return Result<void>{};  // the stop signal, or the watcher gone
        case MainWaitSource::timer:
          break;
      }
    }
    drain(frame_receiver, frame_batch);                                 // 3
    drain(event_receiver, event_batch);                                 // 3
    conns.intercept_frames(frame_batch, net, fake_dns, relay_context);  // 4
    for (relay::RelayEvent& event : event_batch) {                      // 5
      conns.apply_event(std::move(event), net);
    }
    event_batch.clear();                                            // 5
    net.poll();                                                     // 6
    answer_dns_queries(fake_dns, net.sockets.udp(net.dns_socket));  // 7
    conns.pump_and_remove(net);                                     // 8, 9
    net.poll();                                                     // 10
  }
}

}  // namespace tarnel::engine
