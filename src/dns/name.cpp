#include "dns/name.hpp"

namespace tarnel::dns {
namespace {

constexpr std::uint8_t pointer_tag = 0xC0;

bool is_pointer(std::uint8_t b) { return (b & pointer_tag) == pointer_tag; }

std::size_t pointer_target(Bytes message, std::size_t pos) {
  return static_cast<std::size_t>(message[pos] & 0x3F) << 8 | message[pos + 1];
}

}  // namespace

NameCheck check_name(Bytes message, std::size_t pos, std::size_t limit) {
  std::size_t wire = 0;  // sum of (length + 1) over the labels read so far
  std::size_t end = 0;   // set at the first pointer: the name's own bytes stop there
  for (;;) {
    if (pos >= limit) return {ReadError::Truncated};
    const std::uint8_t len = message[pos];
    if (len == 0) return {ReadError::None, end != 0 ? end : pos + 1};
    if (is_pointer(len)) {
      if (pos + 1 >= limit) return {ReadError::Truncated};
      const std::size_t target = pointer_target(message, pos);
      if (target >= pos) return {ReadError::ForwardPointer};
      if (end == 0) end = pos + 2;
      pos = target;
      limit = message.size();
      continue;
    }
    if (len > max_label_length) return {ReadError::BadLabelLength};
    wire += std::size_t{len} + 1;
    if (wire > max_name_wire_length - 1) return {ReadError::NameTooLong};
    if (pos + 1 + len > limit) return {ReadError::Truncated};
    pos += std::size_t{len} + 1;
  }
}

LabelIterator::LabelIterator(Bytes message, std::size_t pos)
    : message_(message), pos_(pos), done_(false) {
  settle();
}

LabelIterator& LabelIterator::operator++() {
  const std::size_t len = message_[pos_];
  wire_ += len + 1;
  pos_ += len + 1;
  settle();
  return *this;
}

void LabelIterator::settle() {
  for (;;) {
    if (pos_ >= message_.size()) break;
    const std::uint8_t len = message_[pos_];
    if (len == 0) break;
    if (is_pointer(len)) {
      if (pos_ + 1 >= message_.size()) break;
      const std::size_t target = pointer_target(message_, pos_);
      if (target >= pos_) break;
      pos_ = target;
      continue;
    }
    if (len > max_label_length || wire_ + len + 1 > max_name_wire_length) break;
    if (pos_ + 1 + len > message_.size()) break;
    return;
  }
  done_ = true;
}

std::size_t Name::wire_length() const {
  std::size_t n = 1;
  for (Bytes label : *this) n += label.size() + 1;
  return n;
}

}  // namespace tarnel::dns
