// stack-server: our user-space stack straight on a TAP device, as the gateway 10.211.0.1 of the
// guest kernel on the other side, serving echo (7), sink (9) and source (19); see
// stack_services.hpp. It exists to test the stack's TCP against Linux without the daemon.
//
// How it works: one loop on the wall clock. Frames read from the TAP pass the inbound impaired
// link into the receive queue of a QueueDevice (the daemon's own); a SYN for a served port first
// gets a socket listening for exactly that connection (as the daemon does), so any number of
// connections can open at once, and a SYN for any other port finds no socket and is reset by the
// stack. Then the interface is polled, the services move bytes, finished sockets are removed, the
// interface is polled again, and the frames it queued go out through the outbound impaired link
// to the TAP. The loop sleeps in poll() until the TAP is readable or the stack's next timer is
// due.
//
// Options: --tap NAME (required), --drop P, --reorder P (percent, both directions), the same
// for one direction (--drop-in, --reorder-in: toward the stack; --drop-out, --reorder-out:
// toward the guest), --seed N, --batch N (frames read per poll, default 256).
// It prints "ready" once the TAP is attached, logs every connection's result on stdout, and ends
// when its stdin reaches end of file.

#include <fcntl.h>
#include <linux/if.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "engine/queue_device.hpp"
#include "guest/stack_services.hpp"
#include "netstack/interface.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/wire.hpp"
#include "tools/support/impairer.hpp"
#include "tools/support/sockets.hpp"

namespace {

namespace ns = tarnel::netstack;
using tarnel::engine::QueueDevice;
using tarnel::guest::ServiceConnection;
using tarnel::tools::Impairer;
using tarnel::tools::Impairment;

constexpr std::size_t tcp_buffer_size = 262144;
constexpr int max_idle_ms = 100;

struct Options {
  std::string tap;
  Impairment in;   // frames from the guest into the stack
  Impairment out;  // frames from the stack out to the guest
  std::uint64_t seed = 1;
  std::size_t batch = 256;  // frames read from the TAP per poll of the interface, as the daemon
                            // takes up to a frame channel's worth at once
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "stack-server: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    double percent = std::strtod(argv[i + 1], nullptr);
    if (flag == "--tap")
      options.tap = argv[i + 1];
    else if (flag == "--drop")
      options.in.drop_percent = options.out.drop_percent = percent;
    else if (flag == "--reorder")
      options.in.reorder_percent = options.out.reorder_percent = percent;
    else if (flag == "--drop-in")
      options.in.drop_percent = percent;
    else if (flag == "--drop-out")
      options.out.drop_percent = percent;
    else if (flag == "--reorder-in")
      options.in.reorder_percent = percent;
    else if (flag == "--reorder-out")
      options.out.reorder_percent = percent;
    else if (flag == "--seed")
      options.seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (flag == "--batch")
      options.batch = std::max<std::size_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
    else {
      std::fprintf(stderr, "stack-server: unknown flag %s\n", argv[i]);
      std::exit(2);
    }
  }
  if (options.tap.empty() || options.tap.size() >= IFNAMSIZ) {
    std::fprintf(
        stderr, "usage: stack-server --tap NAME [--drop P] [--reorder P] [--seed N] [--batch N]\n");
    std::exit(2);
  }
  return options;
}

ns::Instant wall_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ns::Instant{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

using TupleKey = std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>;

struct Connection {
  ns::SocketHandle handle;
  ServiceConnection service;
};

class Server {
 public:
  Server(const Options& options, int tap)
      : tap_(tap),
        batch_(options.batch),
        inbound_(options.in, options.seed * 2 + 1),
        outbound_(options.out, options.seed * 2 + 2),
        interface_(config(options.seed), wall_now()) {}

  void run();

 private:
  static ns::InterfaceConfig config(std::uint64_t seed) {
    return {.hardware_addr = {{0x02, 0x74, 0x61, 0x72, 0x6e, 0x01}},
            .addr = {{10, 211, 0, 1}},
            .prefix = 24,
            .default_gateway = {{10, 211, 0, 1}},
            .any_address = true,
            .seed = seed};
  }
  int wait_timeout(ns::Instant now);
  void read_tap();
  void take_frame(ns::Frame frame);
  void listen_for(std::span<const std::uint8_t> frame);
  bool pump();
  void write_tap();

  int tap_;
  std::size_t batch_;
  Impairer inbound_;
  Impairer outbound_;
  QueueDevice device_;
  ns::Interface interface_;
  ns::SocketSet sockets_;
  std::map<TupleKey, Connection> connections_;
};

// A SYN without ACK for a served port and a 4-tuple we have no socket for gets a socket that
// listens for exactly that connection. Anything malformed is left to the stack to drop.
void Server::listen_for(std::span<const std::uint8_t> frame) {
  if (frame.size() < 14 + 20 + 20) return;
  ns::EthernetView ethernet{frame};
  if (ethernet.ethertype() != ns::ethertype::ipv4) return;
  ns::Ipv4View ip{ethernet.payload()};
  if (ip.version() != 4 || ip.protocol() != ns::ip_protocol::tcp || ip.header_len() < 20 ||
      ip.bytes.size() < ip.header_len() + 20 || ip.more_fragments() || ip.fragment_offset() != 0)
    return;
  ns::TcpView tcp{ip.bytes.subspan(ip.header_len())};
  if ((tcp.flags() & (ns::tcp_flags::syn | ns::tcp_flags::ack)) != ns::tcp_flags::syn) return;
  auto service = tarnel::guest::service_for_port(tcp.dst_port());
  if (!service) return;
  TupleKey key{ip.src().to_u32(), tcp.src_port(), ip.dst().to_u32(), tcp.dst_port()};
  if (connections_.contains(key)) return;
  ns::Endpoint local{ip.dst(), tcp.dst_port()};
  ns::Endpoint remote{ip.src(), tcp.src_port()};
  ns::TcpSocket socket(tcp_buffer_size, tcp_buffer_size);
  socket.set_nagle(false);
  if (!socket.listen(local, remote)) return;
  ns::SocketHandle handle = sockets_.add(std::move(socket));
  connections_.emplace(key, Connection{handle, ServiceConnection(*service, local, remote, stdout)});
}

void Server::take_frame(ns::Frame frame) {
  listen_for(frame);
  device_.rx_queue.push_back(std::move(frame));
}

void Server::read_tap() {
  auto take = [this](std::span<const std::uint8_t> frame) {
    take_frame(ns::Frame(frame.begin(), frame.end()));
  };
  static std::uint8_t buffer[65536];
  for (std::size_t i = 0; i < batch_; ++i) {
    ssize_t n = ::read(tap_, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
    if (n < 0) fail("read TAP");
    inbound_.offer({buffer, static_cast<std::size_t>(n)}, take);
  }
  inbound_.release_due(take);
}

void Server::write_tap() {
  auto emit = [this](std::span<const std::uint8_t> frame) {
    // The kernel takes a TAP write whole or not at all; a refused frame is lost like on a wire.
    while (::write(tap_, frame.data(), frame.size()) < 0 && errno == EINTR) {
    }
  };
  while (!device_.tx_queue.empty()) {
    outbound_.offer(device_.tx_queue.front(), emit);
    device_.tx_queue.pop_front();
  }
  outbound_.release_due(emit);
}

bool Server::pump() {
  bool moved = false;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto& socket = sockets_.tcp(it->second.handle);
    moved = it->second.service.pump(socket) || moved;
    if (it->second.service.finished(socket)) {
      sockets_.remove(it->second.handle);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  return moved;
}

int Server::wait_timeout(ns::Instant now) {
  auto delay = interface_.poll_delay(now, sockets_);
  ns::Duration wait_us =
      delay ? std::min<ns::Duration>(*delay, max_idle_ms * 1000) : max_idle_ms * 1000;
  int timeout = static_cast<int>((wait_us + 999) / 1000);
  for (const Impairer* link : {&inbound_, &outbound_}) {
    const int held = link->timeout_ms();
    if (held >= 0) timeout = std::min(timeout, held);
  }
  return timeout;
}

void Server::run() {
  for (;;) {
    pollfd entries[2] = {{tap_, POLLIN, 0}, {0, POLLIN, 0}};
    if (::poll(entries, 2, wait_timeout(wall_now())) < 0 && errno != EINTR) fail("poll");
    if (entries[1].revents) {
      char byte;
      if (::read(0, &byte, 1) <= 0) return;  // our parent has gone or closed our stdin
    }
    read_tap();
    ns::Instant now = wall_now();
    interface_.poll(now, device_, sockets_);
    if (pump()) interface_.poll(now, device_, sockets_);
    write_tap();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  int tap = tarnel::tools::open_tap(options.tap, O_NONBLOCK);
  if (tap < 0) fail("attach TAP " + options.tap);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Server server(options, tap);
  std::printf("ready\n");
  server.run();
  return 0;
}
