#include "netstack/udp_socket.hpp"

namespace tarnel::netstack {

UdpSocket::UdpSocket(std::size_t rx_slots, std::size_t rx_payload_bytes, std::size_t tx_slots,
                     std::size_t tx_payload_bytes)
    : rx_(rx_slots, rx_payload_bytes), tx_(tx_slots, tx_payload_bytes) {}

bool UdpSocket::bind(Endpoint local) {
  if (local.port == 0) return false;
  local_ = local;
  return true;
}

std::optional<UdpSocket::Datagram> UdpSocket::peek() const {
  const auto entry = rx_.front();
  if (!entry) return std::nullopt;
  return Datagram{entry->payload, entry->endpoint};
}

void UdpSocket::pop() { rx_.pop(); }

bool UdpSocket::send(std::span<const std::uint8_t> payload, Endpoint to) {
  if (!local_ || to.addr.is_unspecified() || to.port == 0) return false;
  return tx_.push(payload, to);
}

bool UdpSocket::matches(Endpoint dst, bool group_dst) const {
  if (!local_ || local_->port != dst.port) return false;
  return group_dst || local_->addr.is_unspecified() || local_->addr == dst.addr;
}

bool UdpSocket::deliver(std::span<const std::uint8_t> payload, Endpoint from) {
  return rx_.push(payload, from);
}

std::optional<UdpSocket::Outgoing> UdpSocket::send_front() const {
  const auto entry = tx_.front();
  if (!entry) return std::nullopt;
  return Outgoing{entry->payload, entry->endpoint};
}

void UdpSocket::send_pop() { tx_.pop(); }

}  // namespace tarnel::netstack
