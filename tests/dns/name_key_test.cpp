// Name keys: UTF-8 with maximal-subpart replacement, joining, trailing dots, ASCII case.

#include "dns/name_key.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/message_builder.hpp"
#include "dns/reader.hpp"

namespace tarnel::dns {
namespace {

using testing::MessageBuilder;

const std::string fffd = "\xEF\xBF\xBD";

std::string lossy(const std::string& in) {
  std::string out;
  append_utf8_lossy(out, {reinterpret_cast<const std::uint8_t*>(in.data()), in.size()});
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The Unicode Standard's examples of U+FFFD substitution of maximal subparts (chapter 3), and
// the boundaries of its table of well-formed byte sequences.
TEST(NameKeyUtf8, MaximalSubparts) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + repeat(fffd, 3) + "b" + fffd + "c" + repeat(fffd, 2) + "d"},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", repeat(fffd, 8) + "A"},  // non-shortest forms
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", repeat(fffd, 8) + "A"},  // surrogates
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42",
       repeat(fffd, 5) + "A" + repeat(fffd, 2) + "B"},                  // other ill-formed
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", repeat(fffd, 4) + "A"},  // truncated
      {"\xC2\x80\xDF\xBF", "\xC2\x80\xDF\xBF"},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80"},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"\xF4\x90\x80\x80", repeat(fffd, 4)},  // above U+10FFFF
      {"\xF5\x80", repeat(fffd, 2)},
      {"\xC1\xBF", repeat(fffd, 2)},
      {"\xE2\x82", fffd},  // cut off by the end of the label
      {"\xF0\x9F\x98", fffd},
      {"\xEF\xBF\xBD", fffd},  // U+FFFD itself passes as it is
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy(c.in), c.out) << ::testing::PrintToString(c.in);
}

std::string key_of(const std::vector<std::string>& labels) {
  MessageBuilder b;
  b.header(1, 0, 1);
  for (const std::string& l : labels) {
    b.u8(static_cast<std::uint8_t>(l.size()));
    b.raw(std::vector<std::uint8_t>(l.begin(), l.end()));
  }
  b.u8(0).u16(1).u16(1);
  const ReadOutcome out = read_message(b.bytes);
  EXPECT_TRUE(out.message);
  if (!out.message) return "<unreadable>";
  return name_key((*out.message->questions().begin()).name);
}

TEST(NameKey, JoinsStripsAndFolds) {
  struct Case {
    std::vector<std::string> labels;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"Alpha", "BETA"}, "alpha.beta"},
      {{"alpha", "beta"}, "alpha.beta"},
      {{"a.b"}, "a.b"},
      {{"a", "b"}, "a.b"},
      {{"beta."}, "beta"},
      {{"alpha", "beta..."}, "alpha.beta"},
      {{"."}, ""},
      {{"a", "."}, "a"},
      {{"a.", "b"}, "a..b"},                         // only trailing dots go
      {{"\xC3\x89t\xC3\xA9"}, "\xC3\x89t\xC3\xA9"},  // only ASCII letters fold
      {{"@[`{Z"}, "@[`{z"},
      {{"\xFF"}, fffd},
      {{"\xFE"}, fffd},
      // A sequence split between labels is ill-formed in each.
      {{"\xE2\x82", "\xAC"}, fffd + "." + fffd},
      {{"x\xC3", "\xA9"}, "x" + fffd + "." + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_of(c.labels), c.key) << ::testing::PrintToString(c.labels);
  }
}

TEST(NameKey, AppendsAfterWhatTheBufferHolds) {
  const auto datagram = MessageBuilder().header(1, 0, 1).question({"WWW", "x.."}, 1).bytes;
  const ReadOutcome out = read_message(datagram);
  ASSERT_TRUE(out.message);
  std::string buffer = "kept.";
  append_name_key(buffer, (*out.message->questions().begin()).name);
  EXPECT_EQ(buffer, "kept.www.x");
  buffer = "kept.";
  const auto root = MessageBuilder().header(1, 0, 1).question({}, 1).bytes;
  append_name_key(buffer, (*read_message(root).message->questions().begin()).name);
  EXPECT_EQ(buffer, "kept.");  // the buffer's own dots are not the name's to strip
}

}  // namespace
}  // namespace tarnel::dns
