#pragma once
// What the engine runs with: the two socket paths and the addresses of the virtual network. A
// plain record that the process's command line fills in and nothing changes afterwards.

#include <cstdint>
#include <string>

#include "netstack/types.hpp"

namespace tarnel::engine {

struct Config {
  std::string frames;                            // path of the frames socket
  std::string streams;                           // path of the streams socket
  netstack::Ipv4Addr gateway{{10, 211, 0, 1}};   // the interface's own address and next hop
  netstack::Ipv4Addr fake_net{{10, 212, 0, 0}};  // base of the fake pool
  std::uint8_t prefix = 24;                      // prefix length of the gateway's subnet

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace tarnel::engine
