#include "dns/writer.hpp"


namespace tarnel::dns {

void MessageWriter::header(const Header& h) {
  u16(h.id);
  u16(h.flags);
  u16(h.qdcount);
  u16(h.ancount);
  u16(h.nscount);
  u16(h.arcount);
}

void MessageWriter::name(const Name& name) {
  for (Bytes label : name) {
    out_.push_back(static_cast<std::uint8_t>(label.size()));
    for (std::uint8_t b : label) out_.push_back(b);
  }
  out_.push_back(0);
}

void MessageWriter::bytes(Bytes b) {
  for (std::uint8_t v : b) out_.push_back(v);
}

}  // namespace tarnel::dns
