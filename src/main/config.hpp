#pragma once
// The parsed command line. A plain record: the engine reads it, nothing changes it after parsing.

#include <array>
#include <cstdint>
#include <string>

namespace tarnel {

using Ipv4Octets = std::array<std::uint8_t, 4>;

struct Config {
  std::string frames;                  // path of the frames socket
  std::string streams;                 // path of the streams socket
  Ipv4Octets gateway{10, 211, 0, 1};   // the interface's own address and next hop
  Ipv4Octets fake_net{10, 212, 0, 0};  // base of the fake pool
  std::uint8_t prefix = 24;            // prefix length of the gateway's subnet

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace tarnel
