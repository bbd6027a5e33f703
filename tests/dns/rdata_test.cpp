// Record data read by each known type's wire format, within RDLENGTH.

#include <gtest/gtest.h>

#include <vector>

#include "dns/message_builder.hpp"
#include "dns/reader.hpp"

namespace tarnel::dns {
namespace {

using testing::MessageBuilder;
using Data = std::vector<std::uint8_t>;

struct Case {
  const char* what;
  std::uint16_t type;
  Data rdata;
  bool readable;
};

Data cat(std::initializer_list<Data> parts) {
  Data out;
  for (const Data& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Data name_ab = {1, 'a', 1, 'b', 0};
Data zeros(std::size_t n) { return Data(n, 0); }

std::vector<Case> fixed_and_name_cases() {
  return {
      {"A of 4", 1, {10, 0, 0, 1}, true},
      {"A of 3", 1, {10, 0, 0}, false},
      {"A of 5", 1, {10, 0, 0, 1, 9}, false},
      {"empty A, accepted unread", 1, {}, true},
      {"empty SOA, accepted unread", 6, {}, true},
      {"AAAA of 16", 28, zeros(16), true},
      {"AAAA of 15", 28, zeros(15), false},
      {"NS: one name", 2, name_ab, true},
      {"NS: a byte after the name", 2, cat({name_ab, {0}}), false},
      {"NS: two names", 2, cat({name_ab, name_ab}), false},
      {"CNAME: the root name", 5, {0}, true},
      {"CNAME: a pointer to the owner", 5, {0xC0, 12}, true},
      {"CNAME: a pointer to itself", 5, {0xC0, 23}, false},
      {"PTR: a label too long", 12, {64, 'a', 0}, false},
      {"MB, MD, MF, MG, MR alike", 7, {1, 'x', 0xC0, 12}, true},
      {"NSAP-PTR: a name", 23, name_ab, true},
      {"MX: preference and name", 15, cat({{0, 10}, name_ab}), true},
      {"MX: name only", 15, {3, 'a', 'b', 'c', 0}, false},
      {"AFSDB", 18, cat({{0, 1}, name_ab}), true},
      {"RT", 21, cat({{0, 1}, name_ab}), true},
      {"KX: name cut short", 36, {0, 1, 1, 'a'}, false},
      {"SOA: two names and 20 bytes", 6, cat({name_ab, {0}, zeros(20)}), true},
      {"SOA: 19 bytes", 6, cat({name_ab, {0}, zeros(19)}), false},
      {"SOA: 21 bytes", 6, cat({name_ab, {0}, zeros(21)}), false},
      {"MINFO: two names", 14, cat({name_ab, {0}}), true},
      {"RP: one name", 17, name_ab, false},
      {"SRV: 6 bytes and a name", 33, cat({zeros(6), name_ab}), true},
      {"SRV: 5 bytes and a name", 33, cat({zeros(5), name_ab}), false},
      {"EUI48 of 6", 108, zeros(6), true},
      {"EUI48 of 8", 108, zeros(8), false},
      {"EUI64 of 8", 109, zeros(8), true},
      {"EUI64 of 6", 109, zeros(6), false},
      {"WKS of 5", 11, zeros(5), true},
      {"WKS of 4", 11, zeros(4), false},
      {"NULL: anything", 10, {0xC0, 0xFF, 77}, true},
      {"NSAP: anything", 22, {0x47, 0x00}, true},
      {"LOC v0 of 16", 29, zeros(16), true},
      {"LOC v0 of 15", 29, zeros(15), false},
      {"LOC of another version", 29, {1, 2, 3}, true},
      {"DS of 4", 43, zeros(4), true},
      {"DS of 3", 43, zeros(3), false},
      {"DNSKEY of 3", 48, zeros(3), false},
      {"CERT of 5", 37, zeros(5), true},
      {"CERT of 4", 37, zeros(4), false},
      {"DHCID of 3", 49, zeros(3), true},
      {"DHCID of 2", 49, zeros(2), false},
      {"ZONEMD with a 12-byte digest", 63, zeros(18), true},
      {"ZONEMD with an 11-byte digest", 63, zeros(17), false},
      {"RRSIG: 18 bytes, signer, signature", 46, cat({zeros(18), name_ab, {9, 9}}), true},
      {"RRSIG: no signer", 46, zeros(18), false},
      {"unknown type: anything", 99, {0xFF, 0xFF}, true},
      {"query-only type in a record: unread", 252, {0xFF}, true},
  };
}

std::vector<Case> structured_cases() {
  return {
      {"TXT: one string", 16, {3, 'a', 'b', 'c'}, true},
      {"TXT: one empty string", 16, {0}, true},
      {"TXT: two strings", 16, {1, 'a', 2, 'b', 'c'}, true},
      {"TXT: string cut short", 16, {3, 'a', 'b'}, false},
      {"HINFO: two strings", 13, {1, 'a', 1, 'b'}, true},
      {"HINFO: one string", 13, {1, 'a'}, false},
      {"HINFO: three strings", 13, {1, 'a', 1, 'b', 0}, false},
      {"ISDN: one string", 20, {1, '1'}, true},
      {"ISDN: two strings", 20, {1, '1', 1, '2'}, true},
      {"ISDN: three strings", 20, {1, '1', 1, '2', 0}, false},
      {"NAPTR", 35, cat({zeros(4), {1, 'u', 3, 'E', '2', 'U', 0}, name_ab}), true},
      {"NAPTR: no replacement", 35, cat({zeros(4), {1, 'u', 3, 'E', '2', 'U', 0}}), false},
      {"OPT: options", 41, {0, 10, 0, 2, 1, 2, 0, 12, 0, 0}, true},
      {"OPT: last option runs past", 41, {0, 10, 0, 3, 1, 2}, false},
      {"OPT: half an option header", 41, {0, 10, 0}, false},
      {"NSEC: name and bitmaps", 47, cat({name_ab, {0, 1, 0x40, 1, 2, 0, 1}}), true},
      {"NSEC: name only", 47, name_ab, true},
      {"NSEC: windows out of order", 47, cat({name_ab, {1, 1, 0, 0, 1, 0}}), false},
      {"NSEC: empty bitmap", 47, cat({name_ab, {0, 0}}), false},
      {"NSEC: bitmap of 33", 47, cat({name_ab, {0, 33}, zeros(33)}), false},
      {"SVCB: alias form", 64, cat({{0, 0}, name_ab}), true},
      {"HTTPS: parameters rising", 65, cat({{0, 1}, {0}, {0, 1, 0, 2, 'h', '2', 0, 3, 0, 0}}),
       true},
      {"HTTPS: a key repeated", 65, cat({{0, 1}, {0}, {0, 1, 0, 0, 0, 1, 0, 0}}), false},
      {"SVCB: value runs past", 64, cat({{0, 1}, {0}, {0, 1, 0, 5, 'x'}}), false},
      {"IPSECKEY: no gateway", 45, {10, 0, 2, 1, 2, 3}, true},
      {"IPSECKEY: IPv4 gateway", 45, {10, 1, 2, 192, 0, 2, 1}, true},
      {"IPSECKEY: IPv4 gateway cut short", 45, {10, 1, 2, 192, 0}, false},
      {"IPSECKEY: IPv6 gateway", 45, cat({{10, 2, 2}, zeros(16)}), true},
      {"IPSECKEY: name gateway", 45, cat({{10, 3, 2}, name_ab, {7}}), true},
      {"IPSECKEY: gateway type 4", 45, {10, 4, 2, 0}, false},
      {"CAA", 257, {0, 5, 'i', 's', 's', 'u', 'e', 'c', 'a'}, true},
      {"CAA: empty tag", 257, {0, 0, 'c', 'a'}, false},
      {"CAA: tag runs past", 257, {0, 9, 'i', 's'}, false},
  };
}

// The record sits in the answer section of a message with no question; its data starts at 23.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto datagram = MessageBuilder().header(1, 0, 0, 1).record(c.type, 1, c.rdata).bytes;
    const ReadOutcome out = read_message(datagram);
    const ReadError bad = c.type == 41 ? ReadError::BadOptions : ReadError::BadRecordData;
    EXPECT_EQ(out.error, c.readable ? ReadError::None : bad) << c.what;
  }
}

TEST(DnsRecordData, FixedFieldsAndNames) { expect_cases(fixed_and_name_cases()); }
TEST(DnsRecordData, StringsOptionsAndParameters) { expect_cases(structured_cases()); }

// A name in the data must end inside RDLENGTH even when the datagram goes on.
TEST(DnsRecordData, NameMustEndWithinTheData) {
  const auto datagram = MessageBuilder()
                            .header(1, 0, 0, 1)
                            .u8(0)
                            .u16(2)
                            .u16(1)
                            .u32(0)
                            .u16(3)                      // NS, RDLENGTH 3
                            .raw({3, 'a', 'b', 'c', 0})  // the name needs 5
                            .bytes;
  EXPECT_EQ(read_message(datagram).error, ReadError::BadRecordData);
}

// Every record of every section is checked, the last additional one too.
TEST(DnsRecordData, EverySectionIsRead) {
  const auto datagram = MessageBuilder()
                            .header(1, 0, 1, 1, 1, 2)
                            .question({"q"}, 1)
                            .record(1, 1, {1, 2, 3, 4})
                            .record(2, 1, name_ab)
                            .record(41, 1232, {})
                            .record(28, 1, zeros(15))
                            .bytes;
  EXPECT_EQ(read_message(datagram).error, ReadError::BadRecordData);
}

}  // namespace
}  // namespace tarnel::dns
