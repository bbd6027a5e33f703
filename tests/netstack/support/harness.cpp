#include "netstack/support/harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tarnel::netstack::testing {

bool VirtualClock::step(std::initializer_list<std::optional<Duration>> delays) {
  std::optional<Duration> earliest;
  for (const auto& delay : delays) {
    if (delay && (!earliest || *delay < *earliest)) earliest = delay;
  }
  if (!earliest) return false;
  now += *earliest;
  return true;
}

InterfaceConfig gateway_config(std::uint64_t seed) {
  return InterfaceConfig{gateway_mac, gateway_ip, 24, gateway_ip, true, seed};
}

InterfaceConfig host_config(Ipv4Addr addr, MacAddr mac, std::uint64_t seed) {
  return InterfaceConfig{mac, addr, 24, gateway_ip, false, seed};
}

UdpSocket make_dns_socket(Ipv4Addr gateway) {
  UdpSocket socket(dns_packet_slots, dns_buffer_size, dns_packet_slots, dns_buffer_size);
  socket.bind(Endpoint{gateway, 53});
  return socket;
}

namespace {

bool held_back(const Interface& iface, const SocketSet& sockets, SocketHandle handle, Instant now) {
  const std::optional<EgressHold>& hold = sockets.hold(handle);
  return hold && now < hold->until && !iface.neighbours().lookup(hold->next_hop, now);
}

// Without GoogleTest: the fuzz targets use this harness too.
void fail(const char* what, SocketHandle handle, Instant now) {
  std::fprintf(stderr, "stack bookkeeping: %s (socket %zu, time %lld)\n", what, handle,
               static_cast<long long>(now));
  std::abort();
}

}  // namespace

std::optional<Duration> full_walk_poll_delay(const Interface& iface, const SocketSet& sockets,
                                             Instant now) {
  std::optional<Instant> earliest;
  auto consider = [&earliest](std::optional<Instant> at) {
    if (at && (!earliest || *at < *earliest)) earliest = at;
  };
  for (SocketHandle handle = 0; handle < sockets.size(); ++handle) {
    const SocketKind kind = sockets.kind(handle);
    if (kind == SocketKind::Empty) continue;
    if (held_back(iface, sockets, handle, now)) {
      consider(sockets.hold(handle)->until);
    } else if (kind == SocketKind::Udp) {
      if (sockets.udp(handle).send_pending()) consider(now);
    } else {
      consider(sockets.tcp(handle).poll_at(now));
    }
  }
  if (!earliest) return std::nullopt;
  return std::max<Duration>(*earliest - now, 0);
}

void check_after_poll(const Interface& iface, const SocketSet& sockets, Instant now) {
  for (SocketHandle handle = 0; handle < sockets.size(); ++handle) {
    const SocketKind kind = sockets.kind(handle);
    if (kind == SocketKind::Empty || held_back(iface, sockets, handle, now)) continue;
    if (kind == SocketKind::Udp) {
      if (sockets.udp(handle).send_pending()) fail("a datagram left unsent", handle, now);
    } else if (const auto at = sockets.tcp(handle).poll_at(now); at && *at <= now) {
      fail("a TCP socket left with something due", handle, now);
    }
  }
}

void check_poll_delay(const Interface& iface, const SocketSet& sockets, Instant now,
                      std::optional<Duration> delay) {
  if (delay != full_walk_poll_delay(iface, sockets, now)) {
    fail("a poll delay other than the earliest moment of all sockets", 0, now);
  }
}

namespace {

// What an owner of a TCP socket acts on.
struct OwnerView {
  TcpState state;
  std::size_t recv_queue, send_room;
  bool reset_pending;
  friend bool operator==(const OwnerView&, const OwnerView&) = default;
};

OwnerView owner_view(const TcpSocket& socket) {
  return {socket.state(), socket.recv_queue(), socket.send_room(), socket.reset_pending()};
}

}  // namespace

bool checked_poll(Interface& iface, Device& device, SocketSet& sockets, Instant now) {
  std::vector<std::optional<OwnerView>> before(sockets.size());
  for (SocketHandle handle = 0; handle < sockets.size(); ++handle) {
    if (sockets.kind(handle) == SocketKind::Tcp) before[handle] = owner_view(sockets.tcp(handle));
  }
  const bool active = iface.poll(now, device, sockets);
  check_after_poll(iface, sockets, now);
  std::vector<SocketHandle> visited;
  sockets.take_visited(visited);
  std::vector<bool> listed(sockets.size());
  for (const SocketHandle handle : visited) {
    if (handle < listed.size()) listed[handle] = true;
  }
  for (SocketHandle handle = 0; handle < before.size(); ++handle) {
    if (before[handle] && sockets.kind(handle) == SocketKind::Tcp && !listed[handle] &&
        owner_view(sockets.tcp(handle)) != *before[handle]) {
      fail("a TCP socket the poll changed is not among those it visited", handle, now);
    }
  }
  return active;
}

std::optional<Duration> checked_poll_delay(Interface& iface, SocketSet& sockets, Instant now) {
  const std::optional<Duration> delay = iface.poll_delay(now, sockets);
  check_poll_delay(iface, sockets, now, delay);
  return delay;
}

Gateway::Gateway(InterfaceConfig config) : iface(config, clock.now) {
  dns = sockets.add(make_dns_socket(config.addr));
}

std::vector<Frame> Gateway::poll() {
  checked_poll(iface, device, sockets, clock.now);
  return device.take();
}

std::vector<Frame> Gateway::exchange(Frame frame) {
  device.push(std::move(frame));
  return poll();
}

std::optional<std::vector<Frame>> Gateway::step() {
  if (!clock.step({poll_delay()})) return std::nullopt;
  return poll();
}

void Gateway::introduce(MacAddr mac, Ipv4Addr addr) {
  exchange(arp_frame({.sender_mac = mac, .sender_ip = addr}));
}

// The stack's splitmix64: the same faults for a seed on every platform.
VirtualImpairedLink::VirtualImpairedLink(std::uint64_t seed, Impairments impairments)
    : seed_(seed), rng_(seed), impairments_(impairments) {}

std::string VirtualImpairedLink::seed_note() const {
  return "impaired link seed " + std::to_string(seed_);
}

bool VirtualImpairedLink::carry(TestDevice& from, TestDevice& to) {
  bool arrived = false;
  auto deliver = [&](Frame frame) {
    to.push(std::move(frame));
    arrived = true;
  };
  for (Frame& frame : from.take()) {
    ++stats_.carried;
    if (chance(impairments_.drop)) {
      ++stats_.dropped;
      continue;
    }
    if (!frame.empty() && chance(impairments_.corrupt)) {
      ++stats_.corrupted;
      const std::uint64_t bit = rng_.next_u64() % (frame.size() * 8);
      frame[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    const bool duplicate = chance(impairments_.duplicate);
    if (!held_ && chance(impairments_.reorder)) {
      ++stats_.reordered;
      held_ = std::move(frame);
      continue;
    }
    if (duplicate) {
      ++stats_.duplicated;
      deliver(frame);
    }
    deliver(std::move(frame));
    if (held_) {
      deliver(std::move(*held_));
      held_.reset();
    }
  }
  // A frame held back with nothing after it is not kept forever.
  if (held_ && !arrived) {
    deliver(std::move(*held_));
    held_.reset();
  }
  return arrived;
}

StackPair::StackPair(std::uint64_t link_seed, Impairments impairments, InterfaceConfig a_config,
                     InterfaceConfig b_config)
    : a(a_config, clock.now),
      b(b_config, clock.now),
      a_to_b(link_seed, impairments),
      b_to_a(link_seed ^ 0x5DEECE66Dull, impairments) {}

bool StackPair::round() {
  bool active = checked_poll(a.iface, a.device, a.sockets, clock.now);
  active = checked_poll(b.iface, b.device, b.sockets, clock.now) || active;
  active = a_to_b.carry(a.device, b.device) || active;
  active = b_to_a.carry(b.device, a.device) || active;
  return active;
}

bool StackPair::run_until(const std::function<bool()>& done, int max_rounds, Duration max_time) {
  const Instant deadline = clock.now + max_time;
  for (int i = 0; i < max_rounds; ++i) {
    if (done()) return true;
    round();
    if (!a.device.rx.empty() || !b.device.rx.empty()) continue;
    const auto delay_a = checked_poll_delay(a.iface, a.sockets, clock.now);
    const auto delay_b = checked_poll_delay(b.iface, b.sockets, clock.now);
    if (!clock.step({delay_a, delay_b})) return done();
    if (clock.now > deadline) return done();
  }
  return done();
}

}  // namespace tarnel::netstack::testing
