#include "engine/fake_dns.hpp"

namespace tarnel::engine {
namespace {

std::uint32_t to_u32(const Ipv4Octets& a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
}

Ipv4Octets from_u32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

}  // namespace

std::size_t Ipv4OctetsHash::operator()(const Ipv4Octets& a) const noexcept {
  return std::hash<std::uint32_t>{}(to_u32(a));
}

FakeDns::FakeDns(Ipv4Octets fake_net) : base(to_u32(fake_net)) {}

Ipv4Octets fake_address(FakeDns& fake, std::string_view key) {
  if (auto it = fake.by_name.find(key); it != fake.by_name.end()) return it->second;

  const Ipv4Octets addr = from_u32(fake.base + fake.next_offset);
  fake.next_offset = fake.next_offset >= max_fake_offset ? 1 : fake.next_offset + 1;

  auto [slot, fresh] = fake.by_addr.try_emplace(addr, key);
  if (!fresh) {
    fake.by_name.erase(slot->second);  // the older name is forgotten
    slot->second.assign(key);
  }
  fake.by_name.emplace(std::string(key), addr);
  return addr;
}

std::optional<std::string> name_for_address(const FakeDns& fake, const Ipv4Octets& addr) {
  if (auto it = fake.by_addr.find(addr); it != fake.by_addr.end()) return it->second;
  return std::nullopt;
}

}  // namespace tarnel::engine
