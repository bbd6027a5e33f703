// The DNS responder: replies byte for byte, the datagrams it stays silent on, and the loop over
// the DNS socket.

#include "engine/dns_responder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/message_builder.hpp"
#include "netstack/udp_socket.hpp"

namespace tarnel::engine {
namespace {

using dns::testing::MessageBuilder;
using Bytes = std::vector<std::uint8_t>;
using Labels = std::initializer_list<std::string_view>;

FakeDns default_pool() { return FakeDns({10, 212, 0, 0}); }

MessageBuilder& answer(MessageBuilder& b, Labels labels, std::uint8_t last_octet) {
  return b.name(labels).u16(1).u16(1).u32(60).u16(4).raw({10, 212, 0, last_octet});
}

TEST(DnsResponder, WorkedExample) {
  FakeDns fake = default_pool();
  const Bytes query =
      MessageBuilder().header(0x1234, 0x0100, 1).question({"Alpha", "BETA"}, 1).bytes;
  const Bytes expected = {
      0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,              //
      0x05, 0x41, 0x6c, 0x70, 0x68, 0x61, 0x04, 0x42, 0x45, 0x54, 0x41, 0x00, 0x00, 0x01,  //
      0x00, 0x01,                                                                          //
      0x05, 0x41, 0x6c, 0x70, 0x68, 0x61, 0x04, 0x42, 0x45, 0x54, 0x41, 0x00, 0x00, 0x01,  //
      0x00, 0x01, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x04, 0x0a, 0xd4, 0x00, 0x01};
  ASSERT_EQ(expected.size(), 54u);
  EXPECT_EQ(answer_query(fake, query), expected);
  EXPECT_EQ(name_for_address(fake, {10, 212, 0, 1}), "alpha.beta");
}

struct Case {
  const char* what;
  Bytes query;
  std::optional<Bytes> reply;  // with a fresh default pool
};

std::vector<Case> reply_cases() {
  const std::string l63(63, 'x'), l61(61, 'z'), l62(62, 'y');
  std::vector<Case> cases;
  auto q1 = [](std::uint16_t flags, std::uint16_t qtype, std::uint16_t qclass) {
    return MessageBuilder().header(0xABCD, flags, 1).question({"a"}, qtype, qclass).bytes;
  };
  auto a_reply = [](std::uint16_t qclass) {
    MessageBuilder b;
    b.header(0xABCD, 0x8180, 1, 1).question({"a"}, 1, qclass);
    return answer(b, {"a"}, 1).bytes;
  };
  cases.push_back({"AAAA: no record", q1(0x0100, 28, 1),
                   MessageBuilder().header(0xABCD, 0x8180, 1, 0).question({"a"}, 28, 1).bytes});
  cases.push_back({"any type: no record", q1(0x0100, 255, 1),
                   MessageBuilder().header(0xABCD, 0x8180, 1, 0).question({"a"}, 255, 1).bytes});
  for (std::uint16_t c : std::initializer_list<std::uint16_t>{3, 254, 255, 0x8001}) {
    cases.push_back({"class answered as IN", q1(0x0100, 1, c), a_reply(c)});
  }
  for (std::uint16_t c : std::initializer_list<std::uint16_t>{0, 5}) {
    cases.push_back({"class refused", q1(0x0100, 1, c), std::nullopt});
  }
  for (std::uint16_t t : std::initializer_list<std::uint16_t>{0, 19, 52, 256}) {
    cases.push_back({"unknown type beside an A",
                     MessageBuilder().header(1, 0, 2).question({"a"}, 1).question({"b"}, t).bytes,
                     std::nullopt});
  }
  cases.push_back({"Z bit", q1(0x0140, 1, 1), std::nullopt});
  // Header bits other than Z are not looked at.
  for (std::uint16_t flags :
       std::initializer_list<std::uint16_t>{0x8100, 0x1100, 0x2800, 0x0000, 0xFFBF}) {
    cases.push_back({"other flags", q1(flags, 1, 1), a_reply(1)});
  }
  cases.push_back({"11 bytes", Bytes(11, 0), std::nullopt});
  cases.push_back({"bare header", MessageBuilder().header(0xABCD, 0x0100, 0).bytes,
                   MessageBuilder().header(0xABCD, 0x8180, 0).bytes});
  cases.push_back({"announced record missing",
                   MessageBuilder().header(0xABCD, 0, 1, 1).question({"a"}, 1).bytes,
                   std::nullopt});
  {
    MessageBuilder q;
    q.header(0xABCD, 0x0100, 1).question({"a"}, 1).raw({0xDE, 0xAD});
    cases.push_back({"bytes after the last record", q.bytes, a_reply(1)});
  }
  cases.push_back({"EDNS OPT without options",
                   MessageBuilder()
                       .header(0xABCD, 0x0100, 1, 0, 0, 1)
                       .question({"a"}, 1)
                       .record(41, 1232, {})
                       .bytes,
                   a_reply(1)});
  cases.push_back({"EDNS OPT with options",
                   MessageBuilder()
                       .header(0xABCD, 0x0100, 1, 0, 0, 1)
                       .question({"a"}, 1)
                       .record(41, 4096, {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8})
                       .bytes,
                   a_reply(1)});
  cases.push_back({"OPT option runs past its data",
                   MessageBuilder()
                       .header(0xABCD, 0x0100, 1, 0, 0, 1)
                       .question({"a"}, 1)
                       .record(41, 4096, {0, 10, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8})
                       .bytes,
                   std::nullopt});
  cases.push_back({"pointer to its own position",
                   MessageBuilder().header(1, 0, 1).pointer(12).u16(1).u16(1).bytes, std::nullopt});
  cases.push_back({"label of 64", MessageBuilder().header(1, 0, 1).question({l63 + "x"}, 1).bytes,
                   std::nullopt});
  cases.push_back({"name of 256",
                   MessageBuilder().header(1, 0, 1).question({l63, l63, l63, l62}, 1).bytes,
                   std::nullopt});
  {
    MessageBuilder r;
    r.header(1, 0x8180, 1, 1).question({l63, l63, l63, l61}, 1);
    cases.push_back({"name of 255",
                     MessageBuilder().header(1, 0, 1).question({l63, l63, l63, l61}, 1).bytes,
                     answer(r, {l63, l63, l63, l61}, 1).bytes});
  }
  return cases;
}

TEST(DnsResponder, Replies) {
  for (const Case& c : reply_cases()) {
    FakeDns fake = default_pool();
    EXPECT_EQ(answer_query(fake, c.query), c.reply) << c.what;
    if (!c.reply) {
      EXPECT_TRUE(fake.by_name.empty()) << c.what;
      EXPECT_EQ(fake.next_offset, 1u) << c.what;
    }
  }
}

// Only A questions take an address; every question is echoed in order.
TEST(DnsResponder, MixedQuestionsKeepTheirOrder) {
  FakeDns fake = default_pool();
  const Bytes query = MessageBuilder()
                          .header(9, 0x0100, 4)
                          .question({"v6"}, 28)
                          .question({"one"}, 1)
                          .question({"mx"}, 15, 0x8001)
                          .question({"two"}, 1, 3)
                          .bytes;
  MessageBuilder r;
  r.header(9, 0x8180, 4, 2)
      .question({"v6"}, 28)
      .question({"one"}, 1)
      .question({"mx"}, 15, 0x8001)
      .question({"two"}, 1, 3);
  answer(r, {"one"}, 1);
  answer(r, {"two"}, 2);
  const auto reply = answer_query(fake, query);
  EXPECT_EQ(reply, r.bytes);
  // 12, plus each question's name and 4, plus each A question's name again and 14.
  EXPECT_EQ(reply->size(), 12u + (4 + 4) + (5 + 4) + (4 + 4) + (5 + 4) + (5 + 14) + (5 + 14));
  EXPECT_EQ(fake.by_name.size(), 2u);
}

// Names that differ in ASCII case, trailing dots, label splitting or ill-formed bytes share an
// address; each answer spells its own question's name.
TEST(DnsResponder, NamesSharingAKey) {
  FakeDns fake = default_pool();
  struct Ask {
    Bytes name;  // as written in the question
    std::uint8_t last_octet;
  };
  const std::vector<Ask> asks = {
      {{5, 'A', 'L', 'P', 'H', 'A', 4, 'B', 'e', 't', 'a', 0}, 1},
      {{5, 'a', 'l', 'p', 'h', 'a', 4, 'b', 'e', 't', 'a', 0}, 1},
      {{5, 'a', 'l', 'p', 'h', 'a', 6, 'b', 'e', 't', 'a', '.', '.', 0}, 1},
      {{3, 'a', '.', 'b', 0}, 2},
      {{1, 'a', 1, 'b', 0}, 2},
      {{2, 'x', 0xFF, 0}, 3},
      {{2, 'x', 0xC3, 0}, 3},
      {{0}, 4},
      {{1, '.', 0}, 4},
  };
  for (const Ask& ask : asks) {
    const Bytes query = MessageBuilder().header(5, 0, 1).raw(ask.name).u16(1).u16(1).bytes;
    MessageBuilder r;
    r.header(5, 0x8180, 1, 1).raw(ask.name).u16(1).u16(1);
    r.raw(ask.name).u16(1).u16(1).u32(60).u16(4).raw({10, 212, 0, ask.last_octet});
    EXPECT_EQ(answer_query(fake, query), r.bytes) << ::testing::PrintToString(ask.name);
  }
  EXPECT_EQ(name_for_address(fake, {10, 212, 0, 4}), std::optional<std::string>(""));
  EXPECT_EQ(name_for_address(fake, {10, 212, 0, 3}), "x\xEF\xBF\xBD");
}

// A question that points at an earlier one is spelled out in full, and two A questions with one
// key in one query get the same address.
TEST(DnsResponder, CompressedQuestionsAreSpelledOut) {
  FakeDns fake = default_pool();
  const Bytes query = MessageBuilder()
                          .header(3, 0, 3)
                          .question({"www", "Example"}, 1)
                          .pointer(16)
                          .u16(1)
                          .u16(1)  // "Example"
                          .name({"WWW"}, false)
                          .pointer(16)
                          .u16(1)
                          .u16(1)
                          .bytes;
  MessageBuilder r;
  r.header(3, 0x8180, 3, 3)
      .question({"www", "Example"}, 1)
      .question({"Example"}, 1)
      .question({"WWW", "Example"}, 1);
  answer(r, {"www", "Example"}, 1);
  answer(r, {"Example"}, 2);
  answer(r, {"WWW", "Example"}, 1);
  EXPECT_EQ(answer_query(fake, query), r.bytes);
}

// A reply too long for the link is still written whole, without TC: the stack drops it, and
// the responder neither shortens it nor marks it.
TEST(DnsResponder, LongRepliesAreNotShortened) {
  FakeDns fake = default_pool();
  const std::string l63(63, 'q');
  MessageBuilder q;
  q.header(77, 0x0100, 10);
  for (char c = 'a'; c < 'k'; ++c) q.question({std::string(1, c), l63}, 1);
  const auto reply = answer_query(fake, q.bytes);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 12u + 10 * ((67 + 4) + (67 + 14)));
  EXPECT_GT(reply->size(), 1472u);
  EXPECT_EQ((*reply)[2], 0x81);
  EXPECT_EQ((*reply)[3], 0x80);
  EXPECT_EQ(fake.by_name.size(), 10u);
}

Bytes a_query(std::uint16_t id, std::string_view label) {
  return MessageBuilder().header(id, 0x0100, 1).question({label}, 1).bytes;
}

const netstack::Endpoint gateway_dns{{{10, 211, 0, 1}}, 53};

// Every waiting datagram is answered in one call, oldest first, each to its sender; the
// unreadable one gets nothing.
TEST(DnsResponderSocket, AnswersEveryWaitingDatagram) {
  FakeDns fake = default_pool();
  netstack::UdpSocket socket(64, 65536, 64, 65536);
  ASSERT_TRUE(socket.bind(gateway_dns));
  const netstack::Endpoint guest_a{{{10, 211, 0, 2}}, 40000};
  const netstack::Endpoint guest_b{{{10, 211, 0, 3}}, 40001};
  ASSERT_TRUE(socket.deliver(a_query(1, "one"), guest_a));
  ASSERT_TRUE(socket.deliver(Bytes(11, 0), guest_b));
  ASSERT_TRUE(socket.deliver(a_query(2, "two"), guest_b));
  answer_dns_queries(fake, socket);
  EXPECT_FALSE(socket.peek());

  struct Sent {
    Bytes payload;
    netstack::Endpoint to;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 10; ++i) {
    const auto out = socket.send_front();
    if (!out) break;
    sent.push_back({Bytes(out->payload.begin(), out->payload.end()), out->to});
    socket.send_pop();
  }
  ASSERT_EQ(sent.size(), 2u);
  FakeDns expected = default_pool();
  EXPECT_EQ(sent[0].payload, answer_query(expected, a_query(1, "one")));
  EXPECT_EQ(sent[0].to, guest_a);
  EXPECT_EQ(sent[1].payload, answer_query(expected, a_query(2, "two")));
  EXPECT_EQ(sent[1].to, guest_b);
}

// Replies that find the transmit buffer full are lost, but the names keep their addresses.
TEST(DnsResponderSocket, RefusedRepliesKeepTheirAddresses) {
  FakeDns fake = default_pool();
  netstack::UdpSocket socket(8, 4096, 1, 4096);
  ASSERT_TRUE(socket.bind(gateway_dns));
  const netstack::Endpoint guest{{{10, 211, 0, 2}}, 5353};
  for (std::uint16_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(socket.deliver(a_query(i, std::string("n").append(std::to_string(i))), guest));
  }
  answer_dns_queries(fake, socket);
  EXPECT_FALSE(socket.peek());
  EXPECT_EQ(name_for_address(fake, {10, 212, 0, 3}), "n2");
  ASSERT_TRUE(socket.send_front());
  socket.send_pop();
  EXPECT_FALSE(socket.send_front());
}

}  // namespace
}  // namespace tarnel::engine
