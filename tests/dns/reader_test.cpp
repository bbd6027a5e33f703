// The reader's rules for the header, questions, record framing and names, case by case.

#include "dns/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/message_builder.hpp"

namespace tarnel::dns {
namespace {

using testing::MessageBuilder;

struct Case {
  const char* what;
  std::vector<std::uint8_t> datagram;
  ReadError expected;
};

MessageBuilder one_question(std::uint16_t qtype, std::uint16_t qclass) {
  MessageBuilder b;
  b.header(0x1234, 0x0100, 1).question({"example", "com"}, qtype, qclass);
  return b;
}

std::vector<Case> header_and_question_cases() {
  const std::string l63(63, 'x'), l62(62, 'y'), l61(61, 'z');
  std::vector<Case> cases = {
      {"11 bytes", std::vector<std::uint8_t>(11, 0), ReadError::ShortHeader},
      {"bare header", MessageBuilder().header(7, 0, 0).bytes, ReadError::None},
      {"Z bit", MessageBuilder().header(7, 0x0040, 0).bytes, ReadError::ZBitSet},
      {"every other flag", MessageBuilder().header(7, 0xFFBF, 0).bytes, ReadError::None},
      {"question missing", MessageBuilder().header(7, 0, 1).bytes, ReadError::Truncated},
      {"QCLASS cut short", MessageBuilder().header(7, 0, 1).name({"a"}).u16(1).u8(0).bytes,
       ReadError::Truncated},
      {"extra bytes after the last record", one_question(1, 1).raw({1, 2, 3}).bytes,
       ReadError::None},
      {"record announced, not there", MessageBuilder().header(7, 0, 1, 1).question({"a"}, 1).bytes,
       ReadError::Truncated},
      {"authority record announced, not there", MessageBuilder().header(7, 0, 0, 0, 1).bytes,
       ReadError::Truncated},
      {"record data past the end",
       MessageBuilder().header(7, 0, 0, 1).u8(0).u16(1).u16(1).u32(0).u16(4).raw({1, 2}).bytes,
       ReadError::Truncated},
      {"record of class 255",
       MessageBuilder().header(7, 0, 0, 1).record(1, 255, {1, 2, 3, 4}).bytes,
       ReadError::BadRecordClass},
      {"record of class 0", MessageBuilder().header(7, 0, 0, 1).record(1, 0, {1, 2, 3, 4}).bytes,
       ReadError::BadRecordClass},
      {"record of class 0x80FE",
       MessageBuilder().header(7, 0, 0, 1).record(1, 0x80FE, {1, 2, 3, 4}).bytes, ReadError::None},
      {"OPT with any class", MessageBuilder().header(7, 0, 0, 0, 0, 1).record(41, 0, {}).bytes,
       ReadError::None},
      {"label of 63", MessageBuilder().header(7, 0, 1).question({l63}, 1).bytes, ReadError::None},
      {"label of 64", MessageBuilder().header(7, 0, 1).question({l63 + "x"}, 1).bytes,
       ReadError::BadLabelLength},
      {"length byte 0x80",
       MessageBuilder().header(7, 0, 1).u8(0x80).raw(std::vector<std::uint8_t>(140, 'a')).bytes,
       ReadError::BadLabelLength},
      {"length byte 0xBF",
       MessageBuilder().header(7, 0, 1).u8(0xBF).raw(std::vector<std::uint8_t>(200, 'a')).bytes,
       ReadError::BadLabelLength},
      {"name of 255", MessageBuilder().header(7, 0, 1).question({l63, l63, l63, l61}, 1).bytes,
       ReadError::None},
      {"name of 256", MessageBuilder().header(7, 0, 1).question({l63, l63, l63, l62}, 1).bytes,
       ReadError::NameTooLong},
      {"label past the end", MessageBuilder().header(7, 0, 1).u8(5).raw({'a', 'b'}).bytes,
       ReadError::Truncated},
      {"no zero byte", MessageBuilder().header(7, 0, 1).name({"abc"}, false).bytes,
       ReadError::Truncated},
  };
  return cases;
}

std::vector<Case> pointer_cases() {
  const std::string l63(63, 'x');
  return {
      {"pointer to an earlier question's name",
       MessageBuilder().header(7, 0, 2).question({"a", "b"}, 1).pointer(12).u16(1).u16(1).bytes,
       ReadError::None},
      {"labels then a pointer to a suffix",
       MessageBuilder()
           .header(7, 0, 2)
           .question({"a", "b"}, 1)
           .name({"c"}, false)
           .pointer(14)
           .u16(1)
           .u16(1)
           .bytes,
       ReadError::None},
      {"pointer to itself", MessageBuilder().header(7, 0, 1).pointer(12).u16(1).u16(1).bytes,
       ReadError::ForwardPointer},
      {"pointer further on",
       MessageBuilder().header(7, 0, 1).pointer(14).name({"a"}).u16(1).u16(1).bytes,
       ReadError::ForwardPointer},
      {"pointer cut short", MessageBuilder().header(7, 0, 1).u8(0xC0).bytes, ReadError::Truncated},
      // The second record's owner is a pointer back into the first record's data (which is
      // NULL, so never read as a name), where a pointer leads forward.
      {"pointer reached through another, pointing forward",
       MessageBuilder()
           .header(7, 0, 0, 2)
           .record(10, 1, {0xC0, 31})
           .pointer(23)
           .u16(1)
           .u16(1)
           .u32(0)
           .u16(0)
           .bytes,
       ReadError::ForwardPointer},
      // A pointer whose target lies below it but whose target's labels lead back to it: every
      // pointer passes, and only the length limit stops the walk.
      {"backward pointer that loops",
       MessageBuilder().header(7, 0, 1).name({"a"}, false).pointer(12).u16(1).u16(1).bytes,
       ReadError::NameTooLong},
      {"chain of pointers into a question name",
       MessageBuilder()
           .header(7, 0, 3)
           .question({"a"}, 1)
           .pointer(12)
           .u16(1)
           .u16(1)
           .pointer(19)
           .u16(1)
           .u16(1)
           .bytes,
       ReadError::None},
      // Through the pointer the labels add up to 4 * 64 = 256 bytes.
      {"length limit counts labels behind pointers",
       MessageBuilder()
           .header(7, 0, 2)
           .question({l63, l63, l63}, 1)
           .name({l63}, false)
           .pointer(12)
           .u16(1)
           .u16(1)
           .bytes,
       ReadError::NameTooLong},
  };
}

std::vector<Case> type_and_class_cases() {
  std::vector<Case> cases;
  for (std::uint16_t t : std::initializer_list<std::uint16_t>{0, 19, 52, 256, 250, 258, 65535}) {
    cases.push_back({"unknown QTYPE", one_question(t, 1).bytes, ReadError::BadQuestionType});
  }
  for (std::uint16_t t : std::initializer_list<std::uint16_t>{251, 252, 253, 254, 255}) {
    cases.push_back({"query-only QTYPE", one_question(t, 1).bytes, ReadError::None});
  }
  for (std::uint16_t t : std::initializer_list<std::uint16_t>{
           1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,  20,  21, 22,
           23, 28, 29, 33, 35, 36, 37, 41, 43, 45, 46, 47, 48, 49, 63, 64, 65, 108, 109, 257}) {
    cases.push_back({"known QTYPE", one_question(t, 1).bytes, ReadError::None});
  }
  for (std::uint16_t c :
       std::initializer_list<std::uint16_t>{1, 2, 3, 4, 254, 255, 0x8001, 0x80FF}) {
    cases.push_back({"QCLASS taken", one_question(1, c).bytes, ReadError::None});
  }
  for (std::uint16_t c : std::initializer_list<std::uint16_t>{0, 5, 253, 256, 0x8000, 0xFFFF}) {
    cases.push_back({"QCLASS refused", one_question(1, c).bytes, ReadError::BadQuestionClass});
  }
  // One bad question spoils the good ones beside it.
  cases.push_back({"A beside an unknown QTYPE",
                   MessageBuilder().header(7, 0, 2).question({"a"}, 1).question({"b"}, 52).bytes,
                   ReadError::BadQuestionType});
  return cases;
}

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const ReadOutcome out = read_message(c.datagram);
    EXPECT_EQ(out.error, c.expected) << c.what;
    EXPECT_EQ(out.message.has_value(), c.expected == ReadError::None) << c.what;
  }
}

TEST(DnsReader, HeaderAndQuestions) { expect_cases(header_and_question_cases()); }
TEST(DnsReader, CompressionPointers) { expect_cases(pointer_cases()); }
TEST(DnsReader, TypesAndClasses) { expect_cases(type_and_class_cases()); }

std::vector<std::string> labels_of(const Name& name) {
  std::vector<std::string> out;
  for (Bytes label : name) out.emplace_back(label.begin(), label.end());
  return out;
}

TEST(DnsReader, QuestionsFollowPointersInOrder) {
  const auto datagram = MessageBuilder()
                            .header(0xBEEF, 0, 3)
                            .question({"Alpha", "BETA"}, 1, 1)
                            .name({"x"}, false)
                            .pointer(18)
                            .u16(28)
                            .u16(0x8001)
                            .u8(0)
                            .u16(255)
                            .u16(3)
                            .bytes;
  const ReadOutcome out = read_message(datagram);
  ASSERT_TRUE(out.message);
  EXPECT_EQ(out.message->id(), 0xBEEF);
  std::vector<std::vector<std::string>> names;
  std::vector<std::pair<int, int>> types;
  std::vector<std::size_t> lengths;
  for (const Question& q : out.message->questions()) {
    names.push_back(labels_of(q.name));
    types.emplace_back(q.qtype, q.qclass);
    lengths.push_back(q.name.wire_length());
  }
  using Labels = std::vector<std::string>;
  EXPECT_EQ(names, (std::vector<Labels>{{"Alpha", "BETA"}, {"x", "BETA"}, {}}));
  EXPECT_EQ(types, (std::vector<std::pair<int, int>>{{1, 1}, {28, 0x8001}, {255, 3}}));
  EXPECT_EQ(lengths, (std::vector<std::size_t>{12, 8, 1}));
}

// Label bytes are taken as they are, a dot byte and zero bytes among them.
TEST(DnsReader, LabelBytesAreOpaque) {
  const auto datagram =
      MessageBuilder().header(1, 0, 1).u8(4).raw({'a', '.', 0, 0xFF}).u8(0).u16(1).u16(1).bytes;
  const ReadOutcome out = read_message(datagram);
  ASSERT_TRUE(out.message);
  const Question q = *out.message->questions().begin();
  EXPECT_EQ(labels_of(q.name), (std::vector<std::string>{std::string("a.\0\xFF", 4)}));
}

}  // namespace
}  // namespace tarnel::dns

namespace tarnel::dns {
namespace {

// A Name over bytes that never passed the reader walks only what it can, and always ends.
TEST(DnsName, WalkOfUncheckedBytesEnds) {
  struct WalkCase {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::size_t labels;
  };
  const std::vector<WalkCase> cases = {
      {"loop through a backward pointer", {1, 'a', 0xC0, 0}, 127},  // 127 * 2 + 1 = 255
      {"forward pointer", {1, 'a', 0xC0, 2}, 1},
      {"label past the end", {1, 'a', 9, 'b'}, 1},
      {"pointer cut short", {1, 'a', 0xC0}, 1},
      {"bad length byte", {0x41, 'a'}, 0},
      {"no zero byte", {1, 'a', 1, 'b'}, 2},
      {"empty", {}, 0},
  };
  for (const WalkCase& c : cases) {
    const Name name(c.bytes, 0);
    std::size_t n = 0;
    for (auto it = name.begin(); it != name.end() && n < 1000; ++it) ++n;
    EXPECT_EQ(n, c.labels) << c.what;
    EXPECT_LE(name.wire_length(), max_name_wire_length) << c.what;
  }
}

}  // namespace
}  // namespace tarnel::dns
