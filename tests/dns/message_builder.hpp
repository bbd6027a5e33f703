#pragma once
// Builds DNS datagrams byte by byte for tests, including ones that no correct writer would make.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string_view>
#include <vector>

#include "dns/types.hpp"

namespace tarnel::dns {

// Lets test failures name the reason.
inline void PrintTo(ReadError e, std::ostream* os) {
  static constexpr const char* names[] = {"None",           "ShortHeader",     "ZBitSet",
                                          "Truncated",      "BadLabelLength",  "ForwardPointer",
                                          "NameTooLong",    "BadQuestionType", "BadQuestionClass",
                                          "BadRecordClass", "BadOptions",      "BadRecordData"};
  *os << names[static_cast<int>(e)];
}

}  // namespace tarnel::dns

namespace tarnel::dns::testing {

class MessageBuilder {
 public:
  MessageBuilder& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  MessageBuilder& u16(std::uint16_t v) {
    return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v));
  }
  MessageBuilder& u32(std::uint32_t v) {
    return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v));
  }
  MessageBuilder& raw(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  MessageBuilder& raw(const std::vector<std::uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  MessageBuilder& header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd,
                         std::uint16_t an = 0, std::uint16_t ns = 0, std::uint16_t ar = 0) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // Labels, then the zero byte unless `terminate` is false (for a name that ends in a pointer).
  MessageBuilder& name(std::initializer_list<std::string_view> labels, bool terminate = true) {
    for (std::string_view l : labels) {
      u8(static_cast<std::uint8_t>(l.size()));
      bytes.insert(bytes.end(), l.begin(), l.end());
    }
    if (terminate) u8(0);
    return *this;
  }
  MessageBuilder& pointer(std::size_t offset) {
    return u16(static_cast<std::uint16_t>(0xC000 | offset));
  }
  MessageBuilder& question(std::initializer_list<std::string_view> labels, std::uint16_t qtype,
                           std::uint16_t qclass = 1) {
    return name(labels).u16(qtype).u16(qclass);
  }
  // A record whose owner is the root name.
  MessageBuilder& record(std::uint16_t type, std::uint16_t cls,
                         const std::vector<std::uint8_t>& rdata) {
    u8(0).u16(type).u16(cls).u32(3600).u16(static_cast<std::uint16_t>(rdata.size()));
    return raw(rdata);
  }
  std::size_t size() const { return bytes.size(); }

  std::vector<std::uint8_t> bytes;
};

}  // namespace tarnel::dns::testing
