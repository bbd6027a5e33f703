#include "engine/dns_responder.hpp"

#include <string>

#include "dns/name_key.hpp"
#include "dns/reader.hpp"
#include "dns/writer.hpp"
#include "netstack/udp_socket.hpp"

namespace tarnel::engine {
namespace {

std::uint16_t count_a_questions(const dns::Message& query) {
  std::uint16_t n = 0;
  for (const dns::Question& q : query.questions()) {
    if (q.qtype == dns::rr_type::a) ++n;
  }
  return n;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> answer_query(FakeDns& fake,
                                                      std::span<const std::uint8_t> datagram) {
  const dns::ReadOutcome read = dns::read_message(datagram);
  if (!read.message) return std::nullopt;
  const dns::Message& query = *read.message;

  std::vector<std::uint8_t> reply;
  reply.reserve(dns_reply_capacity);
  dns::MessageWriter out(reply);
  out.header({.id = query.id(),
              .flags = dns_reply_flags,
              .qdcount = query.question_count(),
              .ancount = count_a_questions(query)});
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
    const Ipv4Octets addr = fake_address(fake, key);
    out.name(q.name);
    out.u16(dns::rr_type::a);
    out.u16(dns::rr_class::in);
    out.u32(dns_ttl);
    out.u16(static_cast<std::uint16_t>(addr.size()));
    out.bytes(addr);
  }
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
