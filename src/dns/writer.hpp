#pragma once
// Writing DNS messages: big-endian fields and names spelled out label by label, never compressed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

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

// Fills a buffer the caller has sized for the whole message (a reply's length is known before
// it is written). A write that would not fit is dropped and marks the writer as overflowed, so a
// wrong size shows as a failed message rather than as memory overwritten.
class MessageWriter {
 public:
  explicit MessageWriter(std::span<std::uint8_t> out) : out_(out) {}

  void header(const Header& h);
  // Every label of the name, also those reached through pointers, then the zero byte.
  void name(const Name& name);
  void u16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    bytes(b);
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(Bytes b) {
    if (out_.size() - pos_ < b.size()) {
      overflowed_ = true;
      return;
    }
    if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
    pos_ += b.size();
  }

  std::size_t written() const { return pos_; }
  bool overflowed() const { return overflowed_; }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  bool overflowed_ = false;
};

}  // namespace tarnel::dns
