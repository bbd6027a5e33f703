// Frames per second through Interface::poll for a bulk TCP transfer between two of our own stacks
// in memory: one interface set up as the gateway (listening), one as a host (connecting), joined
// by two frame queues. Each iteration moves one window's worth of data one way (or both ways) and
// counts every frame that either side's poll produced.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "engine/queue_device.hpp"
#include "netstack/interface.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/tcp/socket.hpp"

namespace {

using namespace tarnel::netstack;

constexpr MacAddr gateway_mac{{0x02, 0x74, 0x61, 0x72, 0x6e, 0x01}};
constexpr MacAddr host_mac{{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}};
constexpr Ipv4Addr gateway_ip{{10, 211, 0, 1}};
constexpr Ipv4Addr host_ip{{10, 211, 0, 2}};
constexpr Endpoint server{gateway_ip, 8080};
constexpr Endpoint client{host_ip, 40000};
constexpr std::size_t buffer_size = 262'144;

using QueueEnd = tarnel::engine::QueueDevice;

struct End {
  End(const InterfaceConfig& config, Instant now) : iface(config, now) {}
  Interface iface;
  SocketSet sockets;
  QueueEnd device;
  SocketHandle handle = 0;
  TcpSocket& tcp() { return sockets.tcp(handle); }
};

// Moves the frames one side sent into the other side's receive queue; returns how many.
std::size_t carry(QueueEnd& from, QueueEnd& to) {
  std::size_t n = from.tx_queue.size();
  for (Frame& f : from.tx_queue) to.rx_queue.push_back(std::move(f));
  from.tx_queue.clear();
  return n;
}

class Pair {
 public:
  Pair()
      : gateway({gateway_mac, gateway_ip, 24, gateway_ip, true, 1}, now),
        host({host_mac, host_ip, 24, gateway_ip, false, 2}, now) {
    TcpSocket listener(buffer_size, buffer_size);
    listener.set_nagle(false);
    listener.listen(server);
    gateway.handle = gateway.sockets.add(std::move(listener));
    TcpSocket connector(buffer_size, buffer_size);
    connector.set_nagle(false);
    connector.connect(client, server, 1);
    host.handle = host.sockets.add(std::move(connector));
    for (int i = 0; i < 1000 && gateway.tcp().state() != TcpState::Established; ++i) step();
  }

  // One round: both polls, frames carried both ways; the clock moves to the next deadline when
  // nothing moved. Returns the frames carried.
  std::size_t step() {
    gateway.iface.poll(now, gateway.device, gateway.sockets);
    host.iface.poll(now, host.device, host.sockets);
    std::size_t n = carry(gateway.device, host.device) + carry(host.device, gateway.device);
    if (n == 0) {
      auto a = gateway.iface.poll_delay(now, gateway.sockets);
      auto b = host.iface.poll_delay(now, host.sockets);
      Duration d = std::min(a.value_or(1'000'000), b.value_or(1'000'000));
      now += std::max<Duration>(d, 1);
    }
    return n;
  }

  static void drain(TcpSocket& s) {
    while (s.recv_queue() > 0) s.recv_consume(s.recv_front(s.recv_queue()).size());
  }

  // Sends `bytes` from each sender given and waits until the receivers have taken them all.
  std::size_t transfer(std::size_t bytes, bool upload, bool download) {
    std::size_t frames = 0, up_left = upload ? bytes : 0, down_left = download ? bytes : 0;
    std::size_t up_got = 0, down_got = 0;
    for (int i = 0;
         i < 100'000 && (up_got < (upload ? bytes : 0) || down_got < (download ? bytes : 0)); ++i) {
      up_left -= host.tcp().send(std::span(payload_).first(std::min(up_left, payload_.size())));
      down_left -=
          gateway.tcp().send(std::span(payload_).first(std::min(down_left, payload_.size())));
      frames += step();
      up_got += gateway.tcp().recv_queue();
      down_got += host.tcp().recv_queue();
      drain(gateway.tcp());
      drain(host.tcp());
    }
    return frames;
  }

  Instant now = 1'797'811'200'000'000;
  End gateway;
  End host;

 private:
  std::vector<std::uint8_t> payload_ = std::vector<std::uint8_t>(buffer_size, 0x5A);
};

void bulk(benchmark::State& state, bool upload, bool download) {
  Pair pair;
  constexpr std::size_t chunk = 1 << 20;
  std::size_t frames = 0;
  for (auto _ : state) frames += pair.transfer(chunk, upload, download);
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(chunk * (upload + download)));
}

void upload(benchmark::State& state) { bulk(state, true, false); }
void both_ways(benchmark::State& state) { bulk(state, true, true); }

BENCHMARK(upload)->Unit(benchmark::kMillisecond);
BENCHMARK(both_ways)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
