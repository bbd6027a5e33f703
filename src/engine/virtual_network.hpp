#pragma once
// The gateway the guest sees: the stack's interface over a QueueDevice, its socket set with the
// DNS socket in slot 0, and the wall clock the stack runs on.

#include <cstdint>

#include "engine/config.hpp"
#include "engine/queue_device.hpp"
#include "netstack/interface.hpp"
#include "netstack/socket_set.hpp"
#include "netstack/types.hpp"

namespace tarnel::engine {

inline constexpr netstack::MacAddr gateway_hardware_addr{{0x02, 0x74, 0x61, 0x72, 0x6e, 0x01}};
inline constexpr std::size_t dns_packet_slots = 64;
inline constexpr std::size_t dns_buffer_size = 65536;

// Wall-clock microseconds since the Unix epoch; 0 for a clock set before it.
netstack::Instant stack_now();

// Wall-clock nanoseconds since the Unix epoch, wrapping at 64 bits; 1 before the epoch.
std::uint64_t stack_seed();

struct VirtualNetwork {
  explicit VirtualNetwork(const Config& config);

  QueueDevice device;
  netstack::Interface interface;
  netstack::SocketSet sockets;
  netstack::SocketHandle dns_socket = 0;

  void poll() { interface.poll(stack_now(), device, sockets); }
};

}  // namespace tarnel::engine
