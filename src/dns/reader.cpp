#include "dns/reader.hpp"

#include "dns/rdata.hpp"

namespace tarnel::dns {
namespace {

std::uint16_t load_u16(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Moves `pos` past one question, or names why it does not read.
ReadError check_question(Bytes message, std::size_t& pos) {
  const NameCheck name = check_name(message, pos, message.size());
  if (name.error != ReadError::None) return name.error;
  if (message.size() - name.end < 4) return ReadError::Truncated;
  if (!is_question_type(load_u16(message, name.end))) return ReadError::BadQuestionType;
  if (!is_question_class(load_u16(message, name.end + 2))) return ReadError::BadQuestionClass;
  pos = name.end + 4;
  return ReadError::None;
}

// Moves `pos` past one record of the answer, authority or additional section.
ReadError check_record(Bytes message, std::size_t& pos) {
  const NameCheck name = check_name(message, pos, message.size());
  if (name.error != ReadError::None) return name.error;
  if (message.size() - name.end < 10) return ReadError::Truncated;
  const std::uint16_t type = load_u16(message, name.end);
  const std::uint16_t cls = load_u16(message, name.end + 2);
  const std::size_t rdlength = load_u16(message, name.end + 8);
  // OPT's class field carries the sender's payload size instead.
  if (type != rr_type::opt && !is_record_class(cls)) return ReadError::BadRecordClass;
  const std::size_t data = name.end + 10;
  if (message.size() - data < rdlength) return ReadError::Truncated;
  const ReadError error = check_rdata(message, data, data + rdlength, type);
  if (error != ReadError::None) return error;
  pos = data + rdlength;
  return ReadError::None;
}

ReadError check_message(Bytes datagram) {
  if (datagram.size() < header_size) return ReadError::ShortHeader;
  if ((load_u16(datagram, 2) & flag_z) != 0) return ReadError::ZBitSet;
  std::size_t pos = header_size;
  for (std::size_t i = load_u16(datagram, 4); i > 0; --i) {
    const ReadError error = check_question(datagram, pos);
    if (error != ReadError::None) return error;
  }
  const std::size_t records =
      std::size_t{load_u16(datagram, 6)} + load_u16(datagram, 8) + load_u16(datagram, 10);
  for (std::size_t i = records; i > 0; --i) {
    const ReadError error = check_record(datagram, pos);
    if (error != ReadError::None) return error;
  }
  return ReadError::None;  // bytes after the last record are ignored
}

// The end of a checked name's own bytes.
std::size_t skip_name(Bytes message, std::size_t pos) {
  while (message[pos] != 0) {
    if ((message[pos] & 0xC0) == 0xC0) return pos + 2;
    pos += std::size_t{message[pos]} + 1;
  }
  return pos + 1;
}

}  // namespace

Question QuestionIterator::operator*() const {
  const std::size_t end = skip_name(message_, pos_);
  return {Name(message_, pos_), load_u16(message_, end), load_u16(message_, end + 2)};
}

QuestionIterator& QuestionIterator::operator++() {
  pos_ = skip_name(message_, pos_) + 4;
  --remaining_;
  return *this;
}

ReadOutcome read_message(Bytes datagram) {
  const ReadError error = check_message(datagram);
  if (error != ReadError::None) return {std::nullopt, error};
  return {Message(datagram), ReadError::None};
}

}  // namespace tarnel::dns
