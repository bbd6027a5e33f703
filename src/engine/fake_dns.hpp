#pragma once
// The fake pool: the made-up address each DNS name was given, and back.
//
// New names take base + 1, base + 2, ... base + 65,534 (32-bit sums, wrapping past
// 255.255.255.255), then base + 1 again. The counter skips nothing: once it has gone round, each
// new name takes the next address from whichever name holds it, and that older name is forgotten.
// Displacement follows the order addresses were handed out in; asking for a name again neither
// changes its address nor puts its turn off.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "netstack/types.hpp"

namespace tarnel::engine {

using netstack::Ipv4Addr;

inline constexpr std::uint32_t max_fake_offset = 65534;

struct Ipv4AddrHash {
  std::size_t operator()(const Ipv4Addr& a) const noexcept {
    return std::hash<std::uint32_t>{}(a.to_u32());
  }
};

// Lets by_name be searched with a string_view, so a lookup of a known name allocates nothing.
struct NameKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

struct FakeDns {
  explicit FakeDns(Ipv4Addr fake_net) : base(fake_net.to_u32()) {}

  std::unordered_map<std::string, Ipv4Addr, NameKeyHash, std::equal_to<>> by_name;
  std::unordered_map<Ipv4Addr, std::string, Ipv4AddrHash> by_addr;
  std::uint32_t base = 0;         // the pool's base, first octet most significant
  std::uint32_t next_offset = 1;  // 1 to max_fake_offset
};

// The address of a name key: the one it holds, else the next of the pool.
Ipv4Addr fake_address(FakeDns& fake, std::string_view key);

// The name key the address was last given to.
std::optional<std::string> name_for_address(const FakeDns& fake, const Ipv4Addr& addr);

}  // namespace tarnel::engine
