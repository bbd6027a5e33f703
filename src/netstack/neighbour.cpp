#include "netstack/neighbour.hpp"

namespace tarnel::netstack {

void NeighbourCache::enter(Ipv4Addr addr, MacAddr hardware_addr, Instant now) {
  NeighbourEntry* target = nullptr;
  for (NeighbourEntry& entry : entries_) {
    if (entry.used && entry.addr == addr) {
      target = &entry;
      break;
    }
    if (!entry.used && target == nullptr) target = &entry;
  }
  if (target == nullptr) {
    // Full: the entry that expires first gives way (the lowest index on a tie).
    target = &entries_[0];
    for (NeighbourEntry& entry : entries_) {
      if (entry.expires_at < target->expires_at) target = &entry;
    }
  }
  *target = NeighbourEntry{addr, hardware_addr, now + lifetime, true};
}

// An expired entry is renewed too: it is still in the table, and a guest back from a long
// silence must get the answer to its first packet rather than lose it behind an ARP exchange.
void NeighbourCache::renew(Ipv4Addr addr, MacAddr hardware_addr, Instant now) {
  for (NeighbourEntry& entry : entries_) {
    if (entry.used && entry.addr == addr && entry.hardware_addr == hardware_addr) {
      entry.expires_at = now + lifetime;
      return;
    }
  }
}

std::optional<MacAddr> NeighbourCache::lookup(Ipv4Addr addr, Instant now) const {
  for (const NeighbourEntry& entry : entries_) {
    if (entry.used && entry.addr == addr && now < entry.expires_at) return entry.hardware_addr;
  }
  return std::nullopt;
}

void NeighbourCache::clear() { entries_ = {}; }

}  // namespace tarnel::netstack
