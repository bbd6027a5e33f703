#include "engine/virtual_network.hpp"

#include <time.h>

#include "netstack/udp_socket.hpp"

namespace tarnel::engine {

namespace {

netstack::InterfaceConfig interface_settings(const Config& config) {
  return netstack::InterfaceConfig{
      .hardware_addr = gateway_hardware_addr,
      .addr = config.gateway,
      .prefix = config.prefix,
      .default_gateway = config.gateway,
      .any_address = true,
      .seed = stack_seed(),
  };
}

}  // namespace

netstack::Instant stack_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<netstack::Instant>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1'000;
}

std::uint64_t stack_seed() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 1;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The seed is read before the creation time, and the DNS socket is the first socket (slot 0).
VirtualNetwork::VirtualNetwork(const Config& config)
    : interface(interface_settings(config), stack_now()) {
  netstack::UdpSocket dns(dns_packet_slots, dns_buffer_size, dns_packet_slots, dns_buffer_size);
  dns.bind(netstack::Endpoint{config.gateway, 53});
  dns_socket = sockets.add(std::move(dns));
}

}  // namespace tarnel::engine
