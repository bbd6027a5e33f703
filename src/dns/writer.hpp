#pragma once
// Writing DNS messages: big-endian fields and names spelled out label by label, never compressed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dns/name.hpp"

namespace tarnel::dns {

struct Header {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::uint16_t nscount = 0;
  std::uint16_t arcount = 0;
};

// Appends to a vector; fields go in through push_back, which stays inline and cheap while the
// vector has room, so a caller that reserves the whole message first pays no reallocation.
class MessageWriter {
 public:
  explicit MessageWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void header(const Header& h);
  // Every label of the name, also those reached through pointers, then the zero byte.
  void name(const Name& name);
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(Bytes b);

 private:
  std::vector<std::uint8_t>& out_;
};

}  // namespace tarnel::dns
