#pragma once
// The guest's name server: every A question gets an address from the fake pool, every other
// question is echoed with no record, and a datagram that does not read as a DNS message gets no
// reply at all. The whole query is read before any address is assigned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/fake_dns.hpp"

namespace tarnel::netstack {
class UdpSocket;
}

namespace tarnel::engine {

inline constexpr std::uint16_t dns_reply_flags = 0x8180;  // QR, RD, RA; everything else 0
inline constexpr std::uint32_t dns_ttl = 60;
inline constexpr std::size_t dns_reply_capacity = 900;

// The reply to one datagram, or nothing when it does not read as a DNS message (and then the
// pool is untouched).
std::optional<std::vector<std::uint8_t>> answer_query(FakeDns& fake,
                                                      std::span<const std::uint8_t> datagram);

// Answers every datagram waiting on the socket, oldest first. A reply the socket refuses is lost;
// the addresses it carried stay assigned.
void answer_dns_queries(FakeDns& fake, netstack::UdpSocket& socket);

}  // namespace tarnel::engine
