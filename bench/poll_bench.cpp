// Frames per second through Interface::poll on the hot path: data segments of an established
// connection arriving from the guest (validation, checksum, demultiplexing, one copy into the
// receive ring, the ACKs that follow), and DNS-sized datagrams through dns_socket.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "engine/queue_device.hpp"
#include "netstack/checksum.hpp"
#include "netstack/interface.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/tcp/socket.hpp"
#include "netstack/wire.hpp"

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

Frame tcp_frame(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::size_t payload) {
  std::vector<std::uint8_t> seg(20 + payload, 0x5A);
  write_tcp_header(seg, TcpHeaderFields{client.port, server.port, seq, ack, 0, flags, 65535});
  Checksum sum;
  sum.add_pseudo_header(guest_ip, server.addr, ip_protocol::tcp,
                        static_cast<std::uint16_t>(seg.size()));
  sum.add(seg);
  store_be16(seg, 16, sum.finish());
  return guest_frame(ip_protocol::tcp, server.addr, seg);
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

BENCHMARK(BM_PollTcpDataIngress);
BENCHMARK(BM_PollIdleSockets)->Arg(1000)->Arg(10000);
BENCHMARK(BM_PollDnsRoundTrip);

}  // namespace

BENCHMARK_MAIN();
