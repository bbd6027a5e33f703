// Frames per second through Interface::poll on the hot path: data segments of an established
// connection arriving from the guest (validation, checksum, demultiplexing, one copy into the
// receive ring, the ACKs that follow), and DNS-sized datagrams through dns_socket.
//
// Then what idle connections cost: a pass of the main loop over 10, 1,000 and 10,000 established
// connections made as the engine makes them, with nothing to do (BM_IdlePass) and with one of
// them moving a few segments each way (BM_ActivePass); and the same through the engine's
// connection table, the pump included (BM_EngineIdlePass, BM_EngineActivePass). After the run the
// cost of each pass over many connections is printed as a ratio to the same pass over 10.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iomanip>
#include <map>
#include <string>
#include <vector>

#include "engine/connections.hpp"
#include "engine/fake_dns.hpp"
#include "engine/queue_device.hpp"
#include "engine/virtual_network.hpp"
#include "netstack/checksum.hpp"
#include "netstack/interface.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/tcp/socket.hpp"
#include "netstack/wire.hpp"
#include "relay/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace tarnel::netstack;

constexpr MacAddr gateway_mac{{0x02, 0x74, 0x61, 0x72, 0x6e, 0x01}};
constexpr MacAddr guest_mac{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
constexpr Ipv4Addr gateway_ip{{10, 211, 0, 1}};
constexpr Ipv4Addr guest_ip{{10, 211, 0, 2}};
constexpr Endpoint server{{{10, 212, 0, 5}}, 443};
constexpr Endpoint client{guest_ip, 40000};
constexpr Instant start = 1'797'811'200'000'000;

using BenchDevice = tarnel::engine::QueueDevice;

Frame guest_frame(std::uint8_t protocol, Ipv4Addr dst, std::span<const std::uint8_t> l4) {
  Frame f(14 + 20 + l4.size());
  write_ethernet_header(f, gateway_mac, guest_mac, ethertype::ipv4);
  write_ipv4_header(std::span(f).subspan(14), Ipv4Fields{static_cast<std::uint16_t>(20 + l4.size()),
                                                         64, protocol, guest_ip, dst});
  std::copy(l4.begin(), l4.end(), f.begin() + 34);
  return f;
}

// The guest's frame of a TCP segment to `server`, its checksum filled in.
Frame checksummed_tcp_frame(std::vector<std::uint8_t>& seg) {
  Checksum sum;
  sum.add_pseudo_header(guest_ip, server.addr, ip_protocol::tcp,
                        static_cast<std::uint16_t>(seg.size()));
  sum.add(seg);
  store_be16(seg, 16, sum.finish());
  return guest_frame(ip_protocol::tcp, server.addr, seg);
}

Frame tcp_frame(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::size_t payload) {
  std::vector<std::uint8_t> seg(20 + payload, 0x5A);
  write_tcp_header(seg, TcpHeaderFields{client.port, server.port, seq, ack, 0, flags, 65535});
  return checksummed_tcp_frame(seg);
}

Frame arp_request() {
  Frame f(arp_frame_len);
  write_ethernet_header(f, mac_broadcast, guest_mac, ethertype::arp);
  write_arp(std::span(f).subspan(14),
            ArpFields{arp_op::request, guest_mac, guest_ip, {}, gateway_ip});
  return f;
}

struct Stack {
  Instant now = start;
  Interface iface{InterfaceConfig{gateway_mac, gateway_ip, 24, gateway_ip, true, 1}, start};
  SocketSet sockets;
  BenchDevice device;
  SocketHandle dns = 0, conn = 0;
  std::uint32_t guest_seq = 1001, server_ack = 0;

  Stack() {
    UdpSocket udp(64, 65536, 64, 65536);
    udp.bind(Endpoint{gateway_ip, 53});
    dns = sockets.add(std::move(udp));
    device.rx_queue.push_back(arp_request());
    poll();
  }
  void poll() {
    iface.poll(now, device, sockets);
    device.tx_queue.clear();
  }
  void connect() {
    TcpSocket socket(262'144, 262'144);
    socket.listen(server);
    conn = sockets.add(std::move(socket));
    device.rx_queue.push_back(tcp_frame(1000, 0, tcp_flags::syn, 0));
    iface.poll(now, device, sockets);
    const TcpView synack{std::span<const std::uint8_t>(device.tx_queue.back()).subspan(34)};
    server_ack = synack.seq() + 1;
    device.tx_queue.clear();
    device.rx_queue.push_back(tcp_frame(guest_seq, server_ack, tcp_flags::ack, 0));
    poll();
  }
};

void BM_PollTcpDataIngress(benchmark::State& state) {
  Stack stack;
  stack.connect();
  constexpr int batch = 40;  // within the unscaled 65,535-byte window: the SYN asks for no scaling
  constexpr std::size_t mss = 1460;
  std::int64_t frames = 0, delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) {
      stack.device.rx_queue.push_back(
          tcp_frame(stack.guest_seq, stack.server_ack, tcp_flags::ack | tcp_flags::psh, mss));
      stack.guest_seq += mss;
    }
    state.ResumeTiming();
    stack.iface.poll(stack.now, stack.device, stack.sockets);
    TcpSocket& socket = stack.sockets.tcp(stack.conn);
    while (socket.recv_queue() > 0) {
      const std::size_t n = socket.recv_front(socket.recv_queue()).size();
      socket.recv_consume(n);
      delivered += static_cast<std::int64_t>(n);
    }
    stack.now += 100;
    stack.iface.poll(stack.now, stack.device, stack.sockets);  // window updates and ACKs
    stack.device.tx_queue.clear();
    frames += batch;
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(delivered);  // what reached the receive ring, not what was offered
}

void BM_PollDnsRoundTrip(benchmark::State& state) {
  Stack stack;
  std::vector<std::uint8_t> query(8 + 40, 0x11);
  write_udp_header(query, 40000, 53, static_cast<std::uint16_t>(query.size()));  // checksum 0
  const Frame frame = guest_frame(ip_protocol::udp, gateway_ip, query);
  const std::vector<std::uint8_t> answer(120, 0x22);
  std::int64_t frames = 0;
  for (auto _ : state) {
    stack.device.rx_queue.push_back(frame);
    stack.iface.poll(stack.now, stack.device, stack.sockets);
    UdpSocket& dns = stack.sockets.udp(stack.dns);
    const auto q = dns.peek();
    dns.send(answer, q->from);
    dns.pop();
    stack.iface.poll(stack.now, stack.device, stack.sockets);
    stack.device.tx_queue.clear();
    frames += 2;
  }
  state.SetItemsProcessed(frames);
}

// A poll that finds nothing to do, with many idle sockets: the cost every pass of the main loop
// pays twice, and the poll delay it asks for once.
void BM_PollIdleSockets(benchmark::State& state) {
  Stack stack;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    TcpSocket socket(4096, 4096);
    socket.listen(Endpoint{server.addr, static_cast<std::uint16_t>(1000 + i)});
    stack.sockets.add(std::move(socket));
  }
  for (auto _ : state) {
    stack.iface.poll(stack.now, stack.device, stack.sockets);
    benchmark::DoNotOptimize(stack.iface.poll_delay(stack.now, stack.sockets));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// A segment from guest port `port` to `server`; a SYN carries MSS 1,460 and window scale 7.
Frame guest_segment(std::uint16_t port, std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                    std::span<const std::uint8_t> payload) {
  constexpr std::array<std::uint8_t, 8> syn_options{2, 4, 0x05, 0xB4, 1, 3, 3, 7};
  const std::size_t options_len = (flags & tcp_flags::syn) != 0 ? syn_options.size() : 0;
  std::vector<std::uint8_t> seg(20 + options_len + payload.size());
  write_tcp_header(seg, TcpHeaderFields{port, server.port, seq, ack, options_len, flags, 65535});
  std::copy_n(syn_options.begin(), options_len, seg.begin() + 20);
  std::copy(payload.begin(), payload.end(), seg.begin() + 20 + static_cast<long>(options_len));
  return checksummed_tcp_frame(seg);
}

TcpView tcp_of(const Frame& frame) {
  return TcpView{std::span<const std::uint8_t>(frame).subspan(34)};
}

// The stack with `count` guest connections in ESTABLISHED, each socket made by the engine's
// make_guest_socket (262,144-byte rings, keep-alive every 60 s, Nagle off), so each has its
// keep-alive timer armed. Connection 0 is the one BM_ActivePass moves bytes on.
struct Connections : Stack {
  struct Guest {
    SocketHandle handle = 0;
    std::uint16_t port = 0;
    std::uint32_t seq = 0;  // the guest's next sequence number
    std::uint32_t ack = 0;  // the gateway's next sequence number, as the guest acknowledges it
  };
  std::vector<Guest> guests;

  explicit Connections(std::size_t count) {
    // In batches, as SYNs come: many listeners on one endpoint at once would make the set-up
    // itself quadratic.
    constexpr std::size_t batch = 100;
    for (std::size_t first = 0; first < count; first += batch) {
      for (std::size_t i = first; i < std::min(count, first + batch); ++i) {
        const auto port = static_cast<std::uint16_t>(20000 + i);
        const tarnel::relay::FlowKey flow{guest_ip, port, server.addr, server.port};
        guests.push_back({sockets.add(tarnel::engine::make_guest_socket(flow)), port, 5000, 0});
        device.rx_queue.push_back(guest_segment(port, guests.back().seq, 0, tcp_flags::syn, {}));
        ++guests.back().seq;
      }
      iface.poll(now, device, sockets);
      for (const Frame& frame : device.tx_queue) {  // the SYN-ACKs
        const TcpView synack = tcp_of(frame);
        guests[synack.dst_port() - 20000].ack = synack.seq() + 1;
      }
      device.tx_queue.clear();
    }
    for (const Guest& g : guests) {
      device.rx_queue.push_back(guest_segment(g.port, g.seq, g.ack, tcp_flags::ack, {}));
    }
    poll();
    for (const Guest& g : guests) {
      if (sockets.tcp(g.handle).state() != TcpState::Established) std::abort();
    }
  }
};

// The passes stand apart from the benchmark loops so that callgrind can count their instructions
// alone: valgrind --tool=callgrind --toggle-collect='*idle_pass*' --toggle-collect='*active_pass*'
// gives each one's cost and number of calls.

// One poll and one poll delay with nothing to do, as a quiet pass of the main loop asks for.
[[gnu::noinline]] void idle_pass(Connections& stack) {
  stack.iface.poll(stack.now, stack.device, stack.sockets);
  benchmark::DoNotOptimize(stack.iface.poll_delay(stack.now, stack.sockets));
  ++stack.now;  // a microsecond a pass: far from any keep-alive
}

// A pass of the main loop while one connection is busy: a data segment from the guest that
// acknowledges everything the gateway sent, a poll, the engine taking the bytes and queueing two
// segments' worth for the guest, the second poll that sends them, and the poll delay.
struct ActiveConnection {
  Connections& stack;
  Connections::Guest& guest = stack.guests.front();
  const std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(1460, 0x5A);
  const std::vector<std::uint8_t> reply = std::vector<std::uint8_t>(2 * 1460, 0xA5);
  std::int64_t to_guest = 0;
  std::int64_t frames = 0;
};

[[gnu::noinline]] void active_pass(ActiveConnection& active) {
  Connections& stack = active.stack;
  Connections::Guest& guest = active.guest;
  stack.device.rx_queue.push_back(guest_segment(guest.port, guest.seq, guest.ack,
                                                tcp_flags::ack | tcp_flags::psh, active.payload));
  guest.seq += static_cast<std::uint32_t>(active.payload.size());
  stack.iface.poll(stack.now, stack.device, stack.sockets);
  TcpSocket& socket = stack.sockets.tcp(guest.handle);
  while (socket.recv_queue() > 0) {
    socket.recv_consume(socket.recv_front(socket.recv_queue()).size());
  }
  socket.send(active.reply);
  stack.iface.poll(stack.now, stack.device, stack.sockets);
  benchmark::DoNotOptimize(stack.iface.poll_delay(stack.now, stack.sockets));
  active.frames += static_cast<std::int64_t>(stack.device.tx_queue.size());
  for (const Frame& frame : stack.device.tx_queue) {
    const TcpView seg = tcp_of(frame);
    const auto len = static_cast<std::uint32_t>(seg.payload().size());
    active.to_guest += len;
    if (static_cast<std::int32_t>(seg.seq() + len - guest.ack) > 0) guest.ack = seg.seq() + len;
  }
  stack.device.tx_queue.clear();
  stack.now += 10;
}

void BM_IdlePass(benchmark::State& state) {
  Connections stack(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) idle_pass(stack);
  if (!stack.device.tx_queue.empty()) state.SkipWithError("an idle pass sent something");
}

void BM_ActivePass(benchmark::State& state) {
  Connections stack(static_cast<std::size_t>(state.range(0)));
  ActiveConnection active{stack};
  for (auto _ : state) active_pass(active);
  state.SetBytesProcessed(active.to_guest);
  state.counters["frames_per_pass"] =
      static_cast<double>(active.frames) / static_cast<double>(state.iterations());
  if (active.to_guest == 0) state.SkipWithError("no data reached the guest");
}

// The same two passes through the engine: the connection table over a VirtualNetwork, each
// connection with its relay (spawned, never run: no stream is opened) and its pump, so that the
// pump's share of a pass is counted too. Stack time moves on by `step` a pass, so that the pump's
// visit of every connection, once each pump_sweep_interval, is counted at its share; a run stays
// far from the 60 s of the keep-alives.
struct EngineConnections {
  tarnel::runtime::Runtime runtime;  // first, so that it goes last: the relays are its tasks
  tarnel::engine::Config config{.frames = {}, .streams = "/nonexistent/streams"};
  tarnel::engine::VirtualNetwork net{config};
  tarnel::engine::FakeDns fake_dns{config.fake_net};
  std::pair<tarnel::runtime::UnboundedSender<tarnel::relay::RelayEvent>,
            tarnel::runtime::Receiver<tarnel::relay::RelayEvent>>
      events = tarnel::runtime::unbounded_channel<tarnel::relay::RelayEvent>();
  tarnel::engine::RelayContext relay{.streams = config.streams, .events = events.first};
  tarnel::engine::ConnectionTable table;
  Instant now = tarnel::engine::stack_now();
  Duration step = 10;
  std::vector<Frame> batch;
  std::vector<Connections::Guest> guests;

  // One pass of the main loop from interception to the second poll, and the poll delay.
  void pass(std::vector<tarnel::relay::RelayEvent> injected = {}) {
    table.intercept_frames(batch, net, fake_dns, relay);
    for (auto& event : injected) table.apply_event(std::move(event), net);
    net.interface.poll(now, net.device, net.sockets);
    table.pump_and_remove(net);
    net.interface.poll(now, net.device, net.sockets);
    benchmark::DoNotOptimize(net.interface.poll_delay(now, net.sockets));
    now += step;
  }

  explicit EngineConnections(std::size_t count) {
    batch.push_back(arp_request());
    pass();  // the gateway learns the guest's hardware address
    net.device.tx_queue.clear();
    constexpr std::size_t per_pass = 100;  // as SYNs come
    for (std::size_t first = 0; first < count; first += per_pass) {
      for (std::size_t i = first; i < std::min(count, first + per_pass); ++i) {
        const auto port = static_cast<std::uint16_t>(20000 + i);
        guests.push_back({0, port, 5000, 0});
        batch.push_back(guest_segment(port, guests.back().seq, 0, tcp_flags::syn, {}));
        ++guests.back().seq;
      }
      pass();
      for (const Frame& frame : net.device.tx_queue) {  // the SYN-ACKs
        const TcpView synack = tcp_of(frame);
        guests[synack.dst_port() - 20000].ack = synack.seq() + 1;
      }
      net.device.tx_queue.clear();
    }
    for (const auto& g : guests) {
      batch.push_back(guest_segment(g.port, g.seq, g.ack, tcp_flags::ack, {}));
    }
    pass();
    net.device.tx_queue.clear();
    if (table.size() != count) std::abort();
  }
};

void BM_EngineIdlePass(benchmark::State& state) {
  EngineConnections engine(static_cast<std::size_t>(state.range(0)));
  engine.step = 1;  // quiet passes come many to a keep-alive interval
  for (auto _ : state) engine.pass();
  if (!engine.net.device.tx_queue.empty()) state.SkipWithError("an idle pass sent something");
}

// Connection 1 (the first guest's) gets two segments' worth from its stream each pass, and the
// guest acknowledges what the pass before sent.
void BM_EngineActivePass(benchmark::State& state) {
  EngineConnections engine(static_cast<std::size_t>(state.range(0)));
  Connections::Guest& guest = engine.guests.front();
  std::int64_t to_guest = 0;
  for (auto _ : state) {
    engine.batch.push_back(guest_segment(guest.port, guest.seq, guest.ack, tcp_flags::ack, {}));
    std::vector<tarnel::relay::RelayEvent> data;
    data.emplace_back(tarnel::relay::Data{1, std::vector<std::uint8_t>(2 * 1460, 0xA5)});
    engine.pass(std::move(data));
    for (const Frame& frame : engine.net.device.tx_queue) {
      const TcpView seg = tcp_of(frame);
      const auto len = static_cast<std::uint32_t>(seg.payload().size());
      to_guest += len;
      if (static_cast<std::int32_t>(seg.seq() + len - guest.ack) > 0) guest.ack = seg.seq() + len;
    }
    engine.net.device.tx_queue.clear();
  }
  state.SetBytesProcessed(to_guest);
  if (to_guest == 0) state.SkipWithError("no data reached the guest");
}

BENCHMARK(BM_PollTcpDataIngress);
BENCHMARK(BM_PollIdleSockets)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PollDnsRoundTrip);
BENCHMARK(BM_IdlePass)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_ActivePass)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_EngineIdlePass)->Arg(10)->Arg(1000)->Arg(10000);
BENCHMARK(BM_EngineActivePass)->Arg(10)->Arg(1000)->Arg(10000);

// The console output, and then for each pass over many connections its cost as a ratio to the
// same pass over 10 (the fastest of the repetitions, when there are several).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      if (slash == std::string::npos) continue;
      const std::string family = name.substr(0, slash);
      if (!family.ends_with("IdlePass") && !family.ends_with("ActivePass")) continue;
      const long count = std::stol(name.substr(slash + 1));
      double& best = nanoseconds_[family][count];
      const double ns =
          run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
      best = best == 0 ? ns : std::min(best, ns);
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& out = GetOutputStream();
    for (const auto& [family, by_count] : nanoseconds_) {
      const auto base = by_count.find(10);
      if (base == by_count.end()) continue;
      for (const auto& [count, ns] : by_count) {
        if (count == 10) continue;
        out << family << ": " << count << " connections " << std::fixed << std::setprecision(1)
            << ns << " ns, 10 connections " << base->second << " ns, ratio " << std::setprecision(3)
            << ns / base->second << "\n";
      }
    }
  }

 private:
  std::map<std::string, std::map<long, double>> nanoseconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
