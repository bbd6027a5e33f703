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
    bytes(label);
  }
  out_.push_back(0);
}

void MessageWriter::u16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void MessageWriter::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

}  // namespace tarnel::dns
