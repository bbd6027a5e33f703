#include "engine/dns_responder.hpp"

#include <algorithm>
#include <string>

#include "dns/name_key.hpp"
#include "dns/reader.hpp"
#include "dns/writer.hpp"
#include "netstack/udp_socket.hpp"

namespace tarnel::engine {
namespace {

struct ReplyShape {
  std::uint16_t a_questions = 0;
  std::size_t size = dns::header_size;
};

// How many answers the reply gets and its length: 12, plus each question's name and 4, plus each
// A question's name again and 14.
ReplyShape shape_of_reply(const dns::Message& query) {
  ReplyShape shape;
  for (const dns::Question& q : query.questions()) {
    const std::size_t name = q.name.wire_length();
    shape.size += name + 4;
    if (q.qtype == dns::rr_type::a) {
      ++shape.a_questions;
      shape.size += name + 14;
    }
  }
  return shape;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> answer_query(FakeDns& fake,
                                                      std::span<const std::uint8_t> datagram) {
  const dns::ReadOutcome read = dns::read_message(datagram);
  if (!read.message) return std::nullopt;
  const dns::Message& query = *read.message;

  const ReplyShape shape = shape_of_reply(query);
  std::vector<std::uint8_t> reply;
  reply.reserve(std::max(dns_reply_capacity, shape.size));
  reply.resize(shape.size);
  dns::MessageWriter out(reply);
  out.header({.id = query.id(),
              .flags = dns_reply_flags,
              .qdcount = query.question_count(),
              .ancount = shape.a_questions});
  for (const dns::Question& q : query.questions()) {
    out.name(q.name);
    out.u16(q.qtype);
    out.u16(q.qclass);
  }
  std::string key;
  for (const dns::Question& q : query.questions()) {
    if (q.qtype != dns::rr_type::a) continue;
    key.clear();
    dns::append_name_key(key, q.name);
    const Ipv4Addr addr = fake_address(fake, key);
    out.name(q.name);
    out.u16(dns::rr_type::a);
    out.u16(dns::rr_class::in);
    out.u32(dns_ttl);
    out.u16(static_cast<std::uint16_t>(addr.octets.size()));
    out.bytes(addr.octets);
  }
  if (out.overflowed() || out.written() != reply.size()) return std::nullopt;  // cannot happen
  return reply;
}

void answer_dns_queries(FakeDns& fake, netstack::UdpSocket& socket) {
  // Each turn pops one datagram, and the socket holds a bounded number.
  while (auto datagram = socket.peek()) {
    if (auto reply = answer_query(fake, datagram->payload)) {
      socket.send(*reply, datagram->from);  // refused: lost; the resolver asks again
    }
    socket.pop();
  }
}

}  // namespace tarnel::engine
