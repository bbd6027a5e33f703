// The neighbour cache: IPv4 address -> hardware address for the guests on the link, and the one
// ARP hold of the whole interface.
//
// A fixed table of 8 entries. An entry counts only while the clock is before its expiry; expired
// entries stay in the table until a new address replaces them. Only ARP packets enter addresses;
// IPv4 packets merely renew an entry, live or expired, whose hardware address matches the
// frame's source.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "netstack/types.hpp"

namespace tarnel::netstack {

struct NeighbourEntry {
  Ipv4Addr addr;
  MacAddr hardware_addr;
  Instant expires_at = 0;
  bool used = false;
};

class NeighbourCache {
 public:
  static constexpr std::size_t capacity = 8;
  static constexpr Duration lifetime = 60 * microseconds_per_second;
  static constexpr Duration arp_hold_time = 1 * microseconds_per_second;

  // From an ARP packet: updates the address's entry, or takes a free one, or replaces the entry
  // that expires first.
  void enter(Ipv4Addr addr, MacAddr hardware_addr, Instant now);
  // From an IPv4 packet to a unicast destination: pushes out the expiry of the address's entry,
  // even an expired one, when its hardware address equals the frame's source.
  void renew(Ipv4Addr addr, MacAddr hardware_addr, Instant now);
  std::optional<MacAddr> lookup(Ipv4Addr addr, Instant now) const;
  void clear();

  // The ARP hold: no ARP request before this time; a request pushes it one second on.
  bool may_request(Instant now) const { return now >= arp_hold_; }
  void note_request(Instant now) { arp_hold_ = now + arp_hold_time; }
  Instant arp_hold() const { return arp_hold_; }

  std::span<const NeighbourEntry> entries() const { return entries_; }

 private:
  std::array<NeighbourEntry, capacity> entries_{};
  Instant arp_hold_ = 0;
};

}  // namespace tarnel::netstack
