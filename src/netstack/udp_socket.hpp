// A UDP socket: a bound local endpoint, a receive ring and a transmit ring of datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "netstack/datagram_ring.hpp"
#include "netstack/types.hpp"

namespace tarnel::netstack {

class UdpSocket {
 public:
  UdpSocket(std::size_t rx_slots, std::size_t rx_payload_bytes, std::size_t tx_slots,
            std::size_t tx_payload_bytes);

  // Address 0.0.0.0 takes datagrams for any address; false for port 0.
  bool bind(Endpoint local);
  std::optional<Endpoint> local_endpoint() const { return local_; }

  struct Datagram {
    std::span<const std::uint8_t> payload;
    Endpoint from;
  };
  std::optional<Datagram> peek() const;  // oldest received datagram (spans into the ring)
  void pop();
  // False, and nothing queued: address 0.0.0.0, port 0, no free slot, no room in one piece,
  // or a socket not bound yet (it would have no source port).
  bool send(std::span<const std::uint8_t> payload, Endpoint to);

  // ---- the interface's side ----
  // Whether a datagram to `dst` is this socket's; `group_dst` when the destination is a
  // broadcast or multicast address, which matches whatever address the socket has.
  bool matches(Endpoint dst, bool group_dst) const;
  // False when the receive ring has no slot or no room: the datagram is dropped.
  bool deliver(std::span<const std::uint8_t> payload, Endpoint from);
  struct Outgoing {
    std::span<const std::uint8_t> payload;
    Endpoint to;
  };
  std::optional<Outgoing> send_front() const;
  void send_pop();
  bool send_pending() const { return !tx_.empty(); }

 private:
  std::optional<Endpoint> local_;
  DatagramRing rx_;
  DatagramRing tx_;
};

}  // namespace tarnel::netstack
