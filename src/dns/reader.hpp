#pragma once
// Reading a datagram as a DNS message (RFC 1035). read_message checks the whole datagram, every
// section and every record's data, before it hands back anything: a message either reads in full
// or not at all. What it hands back is a view into the datagram; walking the questions re-reads
// bytes that have already passed, and allocates nothing.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "dns/name.hpp"
#include "dns/types.hpp"

namespace tarnel::dns {

struct Question {
  Name name;
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
};

class QuestionIterator {
 public:
  using value_type = Question;
  using difference_type = std::ptrdiff_t;

  QuestionIterator() = default;
  QuestionIterator(Bytes message, std::size_t pos, std::size_t remaining)
      : message_(message), pos_(pos), remaining_(remaining) {}

  Question operator*() const;
  QuestionIterator& operator++();
  QuestionIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const QuestionIterator& it, std::default_sentinel_t) {
    return it.remaining_ == 0;
  }

 private:
  Bytes message_;
  std::size_t pos_ = 0;
  std::size_t remaining_ = 0;
};

struct QuestionRange {
  QuestionIterator first;
  QuestionIterator begin() const { return first; }
  std::default_sentinel_t end() const { return {}; }
};

struct ReadOutcome;

// A datagram that reads as a DNS message.
class Message {
 public:
  std::uint16_t id() const { return u16(0); }
  std::uint16_t flags() const { return u16(2); }
  std::uint16_t question_count() const { return u16(4); }
  QuestionRange questions() const { return {{bytes_, header_size, question_count()}}; }
  Bytes bytes() const { return bytes_; }

 private:
  friend ReadOutcome read_message(Bytes datagram);
  explicit Message(Bytes bytes) : bytes_(bytes) {}
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
  }

  Bytes bytes_;
};

struct ReadOutcome {
  std::optional<Message> message;  // set exactly when error is None
  ReadError error = ReadError::None;
};

ReadOutcome read_message(Bytes datagram);

}  // namespace tarnel::dns
