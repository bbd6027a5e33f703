#include "engine/fake_dns.hpp"

namespace tarnel::engine {

Ipv4Addr fake_address(FakeDns& fake, std::string_view key) {
  if (auto it = fake.by_name.find(key); it != fake.by_name.end()) return it->second;

  const Ipv4Addr addr = Ipv4Addr::from_u32(fake.base + fake.next_offset);
  fake.next_offset = fake.next_offset >= max_fake_offset ? 1 : fake.next_offset + 1;

  auto [slot, fresh] = fake.by_addr.try_emplace(addr, key);
  if (!fresh) {
    fake.by_name.erase(slot->second);  // the older name is forgotten
    slot->second.assign(key);
  }
  fake.by_name.emplace(std::string(key), addr);
  return addr;
}

std::optional<std::string> name_for_address(const FakeDns& fake, const Ipv4Addr& addr) {
  if (auto it = fake.by_addr.find(addr); it != fake.by_addr.end()) return it->second;
  return std::nullopt;
}

}  // namespace tarnel::engine
