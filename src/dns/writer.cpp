#include "dns/writer.hpp"

namespace tarnel::dns {

void MessageWriter::header(const Header& h) {
  const std::uint16_t fields[] = {h.id, h.flags, h.qdcount, h.ancount, h.nscount, h.arcount};
  for (std::uint16_t f : fields) u16(f);
}

void MessageWriter::name(const Name& name) {
  for (Bytes label : name) {
    const std::uint8_t len = static_cast<std::uint8_t>(label.size());
    bytes({&len, 1});
    bytes(label);
  }
  const std::uint8_t root = 0;
  bytes({&root, 1});
}

}  // namespace tarnel::dns
