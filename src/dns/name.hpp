#pragma once
// DNS names in place: checking one where it stands in a datagram, and walking the labels of one
// that has been checked.
//
// A name is labels (a length byte of 1 to 63, then the bytes) ended by a zero byte or by a
// compression pointer (two bytes, top bits 11, a 14-bit offset from the start of the datagram).
// Every pointer must point below its own position, so a chain of pointers met one after another
// strictly descends; together with the 255-byte limit (each label adds at least 2 bytes) this
// bounds the walk even where reading goes on forward past an earlier pointer.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "dns/types.hpp"

namespace tarnel::dns {

using Bytes = std::span<const std::uint8_t>;

struct NameCheck {
  ReadError error = ReadError::None;
  std::size_t end = 0;  // first byte after the name's own bytes (after the zero byte or pointer)
};

// Checks the name that starts at `pos`. Its own bytes must end by `limit` (the end of a record's
// data, or of the datagram); what pointers lead to must lie below the datagram's end.
NameCheck check_name(Bytes message, std::size_t pos, std::size_t limit);

// The labels of a name, following pointers. It stops early, rather than reading out of bounds or
// looping, on bytes that never passed check_name.
class LabelIterator {
 public:
  using value_type = Bytes;
  using difference_type = std::ptrdiff_t;

  LabelIterator() = default;
  LabelIterator(Bytes message, std::size_t pos);

  Bytes operator*() const { return message_.subspan(pos_ + 1, message_[pos_]); }
  LabelIterator& operator++();
  LabelIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const LabelIterator& it, std::default_sentinel_t) { return it.done_; }

 private:
  void settle();  // follows pointers until pos_ stands at a label, or ends the walk

  Bytes message_;
  std::size_t pos_ = 0;
  std::size_t wire_ = 1;  // bytes the name has so far when written out (the final zero included)
  bool done_ = true;
};

class Name {
 public:
  Name() = default;
  Name(Bytes message, std::size_t offset) : message_(message), offset_(offset) {}

  LabelIterator begin() const { return {message_, offset_}; }
  std::default_sentinel_t end() const { return {}; }

  // Its length written out without compression: 1 for the root name, at most 255.
  std::size_t wire_length() const;
  std::size_t offset() const { return offset_; }

 private:
  Bytes message_;
  std::size_t offset_ = 0;
};

}  // namespace tarnel::dns
