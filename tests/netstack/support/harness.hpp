// The stack's deterministic test harness.
//
// - TestDevice (test_device.hpp): frames pushed into `rx` are received; `tx` collects what the
//   interface sends; `take()` drains it.
// - Frame builders and a decoder (frames.hpp): crafted Ethernet/ARP/IPv4/ICMP/UDP/TCP frames,
//   correct by default, with a knob per field to break it; `decode` checks every checksum.
// - VirtualClock: the only time the stack's tests know. `step` advances it to the next deadline
//   that the interfaces' poll_delay reports; tests never sleep.
// - Gateway: an interface set up like the daemon's (02:74:61:72:6e:01, 10.211.0.1/24, any-address
//   mode, the DNS socket in slot 0), with a TestDevice and a clock. `exchange(frame)` pushes one
//   frame, polls once, and returns what was sent. `step()` moves the clock to the next deadline
//   that poll_delay reports and polls there. `introduce()` makes the gateway learn the guest's
//   hardware address by an ARP request, as a guest does before talking.
// - VirtualImpairedLink: carries frames one way between two devices, dropping, duplicating,
//   reordering and corrupting them with the probabilities given, from a seeded generator (same
//   seed, same faults), on no clock: a frame held back goes on after the next one, or at the end
//   of a carry in which nothing else arrived. Tests print `seed_note()` on failure (SCOPED_TRACE)
//   so a failing seed can be rerun. (The programs' lossy link, on the wall clock, is
//   tools/support/impairer.hpp.)
// - StackPair: two interfaces joined by two VirtualImpairedLinks (the gateway as `a`, a plain host
//   stack as `b` at 10.211.0.2 whose default route is the gateway). `run_until(done)` polls both,
//   moves frames, and steps the shared clock from deadline to deadline, bounded in rounds and in
//   virtual time.
// - Every poll and poll delay of a Gateway or a StackPair is checked against a walk over every
//   socket, since the interface itself visits only the sockets it knows to have work: after a
//   poll no socket that is not held back has anything due, and the poll delay is the earliest
//   moment of all sockets (full_walk_poll_delay); and every TCP socket the poll changed for its
//   owner is among those the set reports visited. A failed check aborts with a message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "netstack/interface.hpp"
#include "netstack/rng.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/support/frames.hpp"
#include "netstack/support/test_device.hpp"
#include "netstack/udp_socket.hpp"

namespace tarnel::netstack::testing {

// 2026-12-21 00:00:00 UTC: a realistic epoch-based time, so nothing relies on starting at 0.
inline constexpr Instant test_epoch = 1'797'811'200'000'000;
using netstack::milliseconds;
using netstack::seconds;

struct VirtualClock {
  Instant now = test_epoch;

  // Moves to the earliest of the given delays (none: stays); returns whether it moved or a
  // delay of zero asks for a poll at once.
  bool step(std::initializer_list<std::optional<Duration>> delays);
};

InterfaceConfig gateway_config(std::uint64_t seed = 1);
InterfaceConfig host_config(Ipv4Addr addr, MacAddr mac, std::uint64_t seed = 2);

inline constexpr std::size_t dns_packet_slots = 64;
inline constexpr std::size_t dns_buffer_size = 65'536;
UdpSocket make_dns_socket(Ipv4Addr gateway = gateway_ip);

// The poll delay by its definition, over every socket in slot order.
std::optional<Duration> full_walk_poll_delay(const Interface& iface, const SocketSet& sockets,
                                             Instant now);
// The checks above, after a poll at `now` and after a poll delay at `now` that gave `delay`.
void check_after_poll(const Interface& iface, const SocketSet& sockets, Instant now);
void check_poll_delay(const Interface& iface, const SocketSet& sockets, Instant now,
                      std::optional<Duration> delay);
// A poll at `now` with the checks after it; also checks that every TCP socket whose state, queues
// or pending reset the poll changed is among the sockets it visited (SocketSet::take_visited,
// which it takes). Returns what the poll returned.
bool checked_poll(Interface& iface, Device& device, SocketSet& sockets, Instant now);
// A poll delay, checked.
std::optional<Duration> checked_poll_delay(Interface& iface, SocketSet& sockets, Instant now);

class Gateway {
 public:
  explicit Gateway(InterfaceConfig config = gateway_config());

  std::vector<Frame> poll();
  std::vector<Frame> exchange(Frame frame);
  std::optional<Duration> poll_delay() { return checked_poll_delay(iface, sockets, clock.now); }
  void advance(Duration by) { clock.now += by; }
  // To the next deadline and one poll there; nothing (and the clock unmoved) when no socket
  // needs a poll.
  std::optional<std::vector<Frame>> step();
  // An ARP request from (mac, addr); the reply is discarded.
  void introduce(MacAddr mac = guest_mac, Ipv4Addr addr = guest_ip);

  VirtualClock clock;
  Interface iface;
  SocketSet sockets;
  TestDevice device;
  SocketHandle dns = 0;
};

struct Impairments {
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;  // the frame is held back and delivered after the next one
  double corrupt = 0;  // one bit flipped somewhere in the frame
};

class VirtualImpairedLink {
 public:
  VirtualImpairedLink(std::uint64_t seed, Impairments impairments);

  // Moves every frame sent by `from` into the receive queue of `to`, impaired; returns whether
  // anything arrived.
  bool carry(TestDevice& from, TestDevice& to);
  bool holding() const { return held_.has_value(); }
  std::uint64_t seed() const { return seed_; }
  std::string seed_note() const;

  struct Stats {
    std::uint64_t carried = 0, dropped = 0, duplicated = 0, reordered = 0, corrupted = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  bool chance(double p) { return p > 0 && rng_.next_unit() < p; }

  std::uint64_t seed_;
  Rng rng_;
  Impairments impairments_;
  std::optional<Frame> held_;
  Stats stats_;
};

struct StackEnd {
  explicit StackEnd(const InterfaceConfig& config, Instant now) : iface(config, now) {}
  Interface iface;
  SocketSet sockets;
  TestDevice device;
};

class StackPair {
 public:
  StackPair(std::uint64_t link_seed, Impairments impairments,
            InterfaceConfig a_config = gateway_config(),
            InterfaceConfig b_config = host_config(guest_ip, guest_mac));

  // One round at the current time: poll both ends and carry frames both ways.
  bool round();
  // Rounds until `done()`, stepping the clock when both ends are idle; false when the limits
  // (rounds, virtual time) or a standstill (no deadline, nothing in flight) come first.
  bool run_until(const std::function<bool()>& done, int max_rounds = 200'000,
                 Duration max_time = 600 * seconds);
  std::string seed_note() const { return a_to_b.seed_note(); }

  VirtualClock clock;
  StackEnd a;
  StackEnd b;
  VirtualImpairedLink a_to_b;
  VirtualImpairedLink b_to_a;
};

}  // namespace tarnel::netstack::testing
