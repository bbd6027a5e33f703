// Throws arbitrary frames at a gateway set up like the daemon's (02:74:61:72:6e:01,
// 10.211.0.1/24, any-address mode, the DNS socket in slot 0 on 10.211.0.1:53) whose TCP sockets
// a scripted prefix of valid frames has put in several states: listening on any address and on
// one address for one remote only, SYN-RECEIVED, ESTABLISHED (with bytes both ways),
// CLOSE-WAIT, FIN-WAIT-1 and FIN-WAIT-2. After every frame the gateway is polled at a later time
// and must still hold together: each frame it sent is well formed (at most 1,514 bytes, from the
// gateway's hardware address, IPv4 header and transport checksums right, TTL 64, ...), and each
// socket's state, endpoints and buffer counts are possible ones.
//
// Input: records of a flags byte, an argument byte, a 2-byte big-endian length and that many
// bytes of frame (cut short at the input's end). The flags say how far the clock moves, whether
// to fill in the frame's checksums, whether its TCP sequence and acknowledgement numbers count
// from the socket's own (so that the fuzzer reaches in-window segments), and which of the
// engine's own moves (take received bytes, send, close, abort, remove finished sockets) follow
// the poll, the way the engine's pump does between its two polls.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "netstack/checksum.hpp"
#include "netstack/support/harness.hpp"
#include "netstack/tcp/socket.hpp"
#include "netstack/wire.hpp"

namespace {

using namespace tarnel::netstack;
using namespace tarnel::netstack::testing;

void require(bool ok) {
  if (!ok) std::abort();
}

constexpr std::size_t buffer_size = 16384;
constexpr std::size_t max_records = 64;
constexpr Ipv4Addr fake_base = ipv4(10, 212, 0, 0);

Ipv4Addr fake(std::uint8_t n) { return Ipv4Addr::from_u32(fake_base.to_u32() + n); }

// A TCP socket of ours and what it may be bound to.
struct Watched {
  SocketHandle handle = 0;
  Endpoint local;  // listened on; address 0.0.0.0 for any
  std::optional<Endpoint> only_remote;
};

struct Rig {
  Gateway gw;
  std::vector<Watched> tcp;
  std::uint16_t next_port = 41000;
};

// ---- checks on what the gateway sends ----

void check_arp(const Frame& f) {
  require(f.size() == arp_frame_len);
  const ArpView arp{Bytes(f).subspan(ethernet_header_len)};
  require(arp.hardware_type() == 1 && arp.protocol_type() == ethertype::ipv4);
  require(arp.hardware_len() == 6 && arp.protocol_len() == 4);
  require(arp.sender_hardware_addr() == gateway_mac);
  const EthernetView eth{f};
  if (arp.operation() == arp_op::request) {
    require(eth.dst() == mac_broadcast && arp.sender_protocol_addr() == gateway_ip);
  } else {
    require(arp.operation() == arp_op::reply);
    require(eth.dst() == arp.target_hardware_addr() && !eth.dst().is_group());
  }
}

// Our SYN-ACK announces a maximum segment size of 1,460 (the MTU less 54).
bool announces_mss_1460(const ByteVec& options) {
  for (std::size_t i = 0; i < options.size();) {
    const std::uint8_t kind = options[i];
    if (kind == 0) return false;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size() || options[i + 1] < 2) return false;
    if (kind == 2 && options[i + 1] == 4 && i + 4 <= options.size()) {
      return ((options[i + 2] << 8) | options[i + 3]) == 1460;
    }
    i += options[i + 1];
  }
  return false;
}

void check_transport(const Frame& f, const Decoded& d, Ipv4Cidr cidr) {
  require(d.l4_checksum_ok);
  const std::size_t payload_len = d.ip_total_len - Ipv4View::min_len;
  switch (d.ip_protocol) {
    case ip_protocol::udp:
      require(d.ip_src == gateway_ip && d.src_port == 53 && d.dst_port != 0);
      require(d.payload.size() + 8 == payload_len);
      break;
    case ip_protocol::tcp: {
      require(d.src_port != 0 && d.dst_port != 0 && !d.ip_src.is_unspecified());
      const int syn_fin_rst = ((d.tcp_flags & tcp_flags::syn) != 0) +
                              ((d.tcp_flags & tcp_flags::fin) != 0) +
                              ((d.tcp_flags & tcp_flags::rst) != 0);
      require(syn_fin_rst <= 1 && d.payload.size() <= 1460);
      if (d.tcp_flags & tcp_flags::rst) require(d.payload.empty());
      if (d.tcp_flags & tcp_flags::syn) require(announces_mss_1460(d.tcp_options));
      break;
    }
    case ip_protocol::icmp:
      require(d.icmp_type == 3 && (d.icmp_code == 2 || d.icmp_code == 3));
      require(d.ip_total_len <= 576 && payload_len >= 8 + 20);
      require(internet_checksum(Bytes(f).subspan(ethernet_header_len + 28, 20)) == 0);
      require(cidr.is_unicast(d.ip_src));
      break;
    default:
      require(false);
  }
}

void check_ipv4(const Frame& f, Ipv4Cidr cidr) {
  const Decoded d = decode(f);
  require(d.is_ipv4 && d.ip_ihl == 5 && f.size() == ethernet_header_len + d.ip_total_len);
  require(d.ip_checksum_ok && d.ip_ttl == 64 && d.ip_tos == 0 && d.ip_identification == 0);
  require(d.ip_flags_fragment == Ipv4View::flag_dont_fragment);
  require((f[ethernet_header_len] >> 4) == 4);
  // Every answer goes back to a guest that sent from a unicast address, and so to its own
  // hardware address out of the neighbour cache.
  require(cidr.is_unicast(d.ip_dst) && !d.eth_dst.is_group());
  check_transport(f, d, cidr);
}

void check_sent(Rig& rig) {
  for (const Frame& f : rig.gw.device.take()) {
    require(f.size() >= ethernet_header_len && f.size() <= interface_mtu);
    const EthernetView eth{f};
    require(eth.src() == gateway_mac);
    if (eth.ethertype() == ethertype::arp) {
      check_arp(f);
    } else {
      require(eth.ethertype() == ethertype::ipv4);
      check_ipv4(f, rig.gw.iface.cidr());
    }
  }
}

// ---- checks on the sockets ----

void check_socket(const TcpSocket& s, const Watched& w) {
  const TcpState state = s.state();
  require(state >= TcpState::Closed && state <= TcpState::TimeWait);
  require(state != TcpState::SynSent);  // nothing here ever opens actively
  require(s.recv_queue() <= buffer_size && s.send_room() <= buffer_size);
  require(s.send_queue() + s.send_room() == buffer_size);
  const std::optional<Endpoint> remote = s.remote_endpoint();
  if (!remote) return;
  if (w.only_remote) require(*remote == *w.only_remote);
  const std::optional<Endpoint> local = s.local_endpoint();
  require(local && local->port == w.local.port);
  if (!w.local.addr.is_unspecified()) require(local->addr == w.local.addr);
}

void check_sockets(Rig& rig) {
  for (const Watched& w : rig.tcp) check_socket(rig.gw.sockets.tcp(w.handle), w);
  const UdpSocket& dns = rig.gw.sockets.udp(rig.gw.dns);
  require(dns.local_endpoint() == Endpoint{gateway_ip, 53});
  const std::optional<Duration> delay = rig.gw.poll_delay();
  require(!delay || *delay >= 0);
}

// ---- the scripted prefix ----

TcpSocket& sock(Rig& rig, const Watched& w) { return rig.gw.sockets.tcp(w.handle); }

Watched add_listener(Rig& rig, Endpoint local, std::optional<Endpoint> only_remote) {
  TcpSocket s(buffer_size, buffer_size);
  s.set_nagle(false);
  s.set_keep_alive(60 * seconds);
  require(s.listen(local, only_remote));
  Watched w{rig.gw.sockets.add(std::move(s)), local, only_remote};
  rig.tcp.push_back(w);
  return w;
}

// A segment from the guest on w's connection, numbered from what the socket expects.
void guest_sends(Rig& rig, const Watched& w, std::uint8_t flags, const ByteVec& payload = {}) {
  const Tcb& tcb = sock(rig, w).tcb();
  const TcpSpec segment{.src_port = w.only_remote->port,
                        .dst_port = w.local.port,
                        .seq = tcb.rcv_nxt.value,
                        .ack = tcb.snd_nxt.value,
                        .flags = flags,
                        .payload = payload};
  rig.gw.exchange(tcp_frame({.src = w.only_remote->addr, .dst = w.local.addr}, segment));
  rig.gw.advance(20 * milliseconds);
}

Watched connection(Rig& rig, std::uint8_t n, bool complete, const ByteVec& syn_options) {
  const Endpoint guest{guest_ip, static_cast<std::uint16_t>(40000 + n)};
  const Watched w = add_listener(rig, Endpoint{fake(n), 443}, guest);
  rig.gw.exchange(tcp_frame({.dst = w.local.addr}, {.src_port = guest.port,
                                                    .dst_port = 443,
                                                    .seq = 7000u * n,
                                                    .flags = tcp_flags::syn,
                                                    .options = syn_options}));
  require(sock(rig, w).state() == TcpState::SynReceived);
  if (complete) {
    guest_sends(rig, w, tcp_flags::ack);
    require(sock(rig, w).state() == TcpState::Established);
  }
  return w;
}

void close_and_flush(Rig& rig, const Watched& w) {
  sock(rig, w).close();
  rig.gw.poll();
  rig.gw.advance(20 * milliseconds);
}

void script(Rig& rig) {
  const ByteVec mss = bytes_of({2, 4, 5, 0xb4});
  const ByteVec mss_ws = bytes_of({2, 4, 5, 0xb4, 1, 3, 3, 7});
  rig.gw.introduce();
  add_listener(rig, Endpoint{ipv4_unspecified, 80}, std::nullopt);
  add_listener(rig, Endpoint{fake(1), 443}, Endpoint{guest_ip, 40001});
  connection(rig, 2, false, mss);
  const Watched established = connection(rig, 3, true, mss_ws);
  guest_sends(rig, established, tcp_flags::ack | tcp_flags::psh, pattern(300));
  require(sock(rig, established).send(pattern(5000, 3)) == 5000);
  rig.gw.poll();
  const Watched close_wait = connection(rig, 4, true, {});
  guest_sends(rig, close_wait, tcp_flags::ack | tcp_flags::fin);
  require(sock(rig, close_wait).state() == TcpState::CloseWait);
  const Watched fin_wait_1 = connection(rig, 5, true, mss);
  close_and_flush(rig, fin_wait_1);
  require(sock(rig, fin_wait_1).state() == TcpState::FinWait1);
  const Watched fin_wait_2 = connection(rig, 6, true, mss_ws);
  close_and_flush(rig, fin_wait_2);
  guest_sends(rig, fin_wait_2, tcp_flags::ack);
  require(sock(rig, fin_wait_2).state() == TcpState::FinWait2);
  rig.gw.device.take();
}

// ---- the fuzzed part ----

namespace flag {
constexpr std::uint8_t to_deadline = 0x01;  // move to the next deadline instead of by the argument
constexpr std::uint8_t fix_checksums = 0x02;
constexpr std::uint8_t relative_seq = 0x04;
constexpr std::uint8_t pump = 0x08;   // take every received byte and datagram (DNS: echo it)
constexpr std::uint8_t send = 0x10;   // queue bytes on one socket
constexpr std::uint8_t close = 0x20;  // close one socket
constexpr std::uint8_t abort = 0x40;  // abort one socket
constexpr std::uint8_t reap = 0x80;   // remove CLOSED and TIME-WAIT sockets, listen anew
}  // namespace flag

struct Ip {
  std::size_t header = 0;  // offset of the IPv4 header
  std::size_t len = 0;     // header length
  std::size_t total = 0;   // total length, within the frame
};

std::optional<Ip> ipv4_of(const Frame& f) {
  if (f.size() < ethernet_header_len + Ipv4View::min_len) return std::nullopt;
  if (EthernetView{f}.ethertype() != ethertype::ipv4) return std::nullopt;
  const Ipv4View ip{Bytes(f).subspan(ethernet_header_len)};
  const std::size_t len = ip.header_len();
  const std::size_t total = ip.total_len();
  if (len < Ipv4View::min_len || total < len || ethernet_header_len + total > f.size()) {
    return std::nullopt;
  }
  return Ip{ethernet_header_len, len, total};
}

void fix_checksums(Frame& f) {
  const std::optional<Ip> ip = ipv4_of(f);
  if (!ip) return;
  const MutableBytes packet = MutableBytes(f).subspan(ip->header, ip->total);
  store_be16(packet, 10, 0);
  store_be16(packet, 10, internet_checksum(packet.first(ip->len)));
  const MutableBytes l4 = packet.subspan(ip->len);
  const Ipv4View view{packet};
  std::size_t at = 0;
  if (view.protocol() == ip_protocol::tcp && l4.size() >= 20)
    at = 16;
  else if (view.protocol() == ip_protocol::udp && l4.size() >= 8)
    at = 6;
  else if (view.protocol() == ip_protocol::icmp && l4.size() >= 8)
    at = 2;
  else
    return;
  store_be16(l4, at, 0);
  Checksum sum;
  if (view.protocol() != ip_protocol::icmp) {
    sum.add_pseudo_header(view.src(), view.dst(), view.protocol(),
                          static_cast<std::uint16_t>(l4.size()));
  }
  sum.add(l4);
  std::uint16_t value = sum.finish();
  if (value == 0 && view.protocol() == ip_protocol::udp) value = 0xFFFF;
  store_be16(l4, at, value);
}

// Adds the socket's own numbers to the segment's: the fuzzer writes offsets from rcv_nxt and
// snd_una of the socket bound to the segment's source.
void relative_seq(Rig& rig, Frame& f) {
  const std::optional<Ip> ip = ipv4_of(f);
  if (!ip || Ipv4View{Bytes(f).subspan(ip->header)}.protocol() != ip_protocol::tcp) return;
  if (ip->total - ip->len < 20) return;
  const MutableBytes tcp = MutableBytes(f).subspan(ip->header + ip->len);
  const Ipv4Addr src = load_ipv4(Bytes(f), ip->header + 12);
  const std::uint16_t src_port = load_be16(tcp, 0);
  for (const Watched& w : rig.tcp) {
    const std::optional<Endpoint> remote = sock(rig, w).remote_endpoint();
    if (!remote || remote->addr != src || remote->port != src_port) continue;
    const Tcb& tcb = sock(rig, w).tcb();
    store_be32(tcp, 4, load_be32(tcp, 4) + tcb.rcv_nxt.value);
    store_be32(tcp, 8, load_be32(tcp, 8) + tcb.snd_una.value);
    return;
  }
}

void pump(Rig& rig) {
  for (const Watched& w : rig.tcp) {
    TcpSocket& s = sock(rig, w);
    for (int i = 0; i < 4 && s.recv_queue() > 0; ++i) {
      const std::size_t n = s.recv_front(65536).size();
      require(n > 0 && n <= s.recv_queue());
      s.recv_consume(n);
    }
  }
  UdpSocket& dns = rig.gw.sockets.udp(rig.gw.dns);
  for (int i = 0; i < 64; ++i) {
    const std::optional<UdpSocket::Datagram> d = dns.peek();
    if (!d) break;
    const ByteVec copy(d->payload.begin(), d->payload.end());
    const Endpoint from = d->from;
    dns.pop();
    const bool refused = from.addr.is_unspecified() || from.port == 0;
    if (refused)
      require(!dns.send(copy, from));
    else
      dns.send(copy, from);
  }
}

void reap(Rig& rig) {
  std::vector<Watched> kept;
  for (const Watched& w : rig.tcp) {
    const TcpState state = sock(rig, w).state();
    if (state == TcpState::Closed || state == TcpState::TimeWait) {
      rig.gw.sockets.remove(w.handle);
    } else {
      kept.push_back(w);
    }
  }
  const std::size_t removed = rig.tcp.size() - kept.size();
  rig.tcp = std::move(kept);
  for (std::size_t i = 0; i < removed; ++i) {
    const std::uint16_t port = rig.next_port++;
    add_listener(rig, Endpoint{fake(static_cast<std::uint8_t>(port)), 443},
                 Endpoint{guest_ip, port});
  }
}

void engine_moves(Rig& rig, std::uint8_t flags, std::uint8_t arg) {
  if (flags & flag::pump) pump(rig);
  if (!rig.tcp.empty()) {
    TcpSocket& s = sock(rig, rig.tcp[arg % rig.tcp.size()]);
    if (flags & flag::send) s.send(pattern(std::size_t{arg} * 64, arg));
    if (flags & flag::close) s.close();
    if (flags & flag::abort) s.abort();
  }
  if (flags & flag::reap) reap(rig);
}

void advance_clock(Rig& rig, std::uint8_t flags, std::uint8_t arg) {
  const std::optional<Duration> delay = rig.gw.poll_delay();
  if ((flags & flag::to_deadline) && delay) {
    rig.gw.advance(*delay + 1);
  } else {
    rig.gw.advance(Duration{arg} * 4 * milliseconds + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig rig;
  script(rig);
  check_sockets(rig);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < max_records && size - pos >= 4; ++i) {
    const std::uint8_t flags = data[pos];
    const std::uint8_t arg = data[pos + 1];
    const std::size_t len =
        std::min<std::size_t>((std::size_t{data[pos + 2]} << 8) | data[pos + 3], size - pos - 4);
    Frame frame(data + pos + 4, data + pos + 4 + len);
    pos += 4 + len;
    if (flags & flag::relative_seq) relative_seq(rig, frame);
    if (flags & flag::fix_checksums) fix_checksums(frame);
    advance_clock(rig, flags, arg);
    rig.gw.device.push(std::move(frame));
    rig.gw.poll();
    check_sent(rig);
    check_sockets(rig);
    engine_moves(rig, flags, arg);
    rig.gw.advance(1);
    rig.gw.poll();
    check_sent(rig);
    check_sockets(rig);
  }
  return 0;
}
