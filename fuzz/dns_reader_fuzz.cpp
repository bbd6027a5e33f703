// Feeds arbitrary datagrams to the DNS reader. Beyond not crashing, a message that reads must
// hold together: every question walks to a name of at most 255 bytes, and that name written out
// without compression reads back to the same labels and the same key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "dns/name_key.hpp"
#include "dns/reader.hpp"
#include "dns/writer.hpp"

namespace {

using namespace tarnel::dns;

void require(bool ok) {
  if (!ok) std::abort();
}

void check_question(const Question& q) {
  require(q.name.wire_length() <= max_name_wire_length);
  require(is_question_type(q.qtype) && is_question_class(q.qclass));

  std::vector<std::uint8_t> copy(header_size + q.name.wire_length() + 4);
  MessageWriter out(copy);
  out.header({.id = 1, .qdcount = 1});
  out.name(q.name);
  out.u16(q.qtype);
  out.u16(q.qclass);
  require(!out.overflowed() && out.written() == copy.size());

  const ReadOutcome again = read_message(copy);
  require(again.error == ReadError::None);
  const Question back = *again.message->questions().begin();
  auto a = q.name.begin();
  auto b = back.name.begin();
  for (; a != q.name.end() && b != back.name.end(); ++a, ++b) {
    require(std::equal((*a).begin(), (*a).end(), (*b).begin(), (*b).end()));
  }
  require(a == q.name.end() && b == back.name.end());
  require(name_key(q.name) == name_key(back.name));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes datagram(data, size);
  const ReadOutcome read = read_message(datagram);
  require(read.message.has_value() == (read.error == ReadError::None));
  if (read.message) {
    std::size_t n = 0;
    for (const Question& q : read.message->questions()) {
      check_question(q);
      ++n;
    }
    require(n == read.message->question_count());
  }
  // The label walk must stay in bounds and end on bytes that never passed the reader.
  for (std::size_t offset = 0; offset < size && offset < 16; ++offset) {
    std::string key;
    append_name_key(key, Name(datagram, offset));
    require(Name(datagram, offset).wire_length() <= max_name_wire_length);
  }
  return 0;
}
