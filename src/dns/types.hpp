#pragma once
// Record types and classes as the reader knows them, and the header's fixed layout.

#include <cstddef>
#include <cstdint>

namespace tarnel::dns {

inline constexpr std::size_t header_size = 12;
inline constexpr std::uint16_t flag_z = 0x0040;
// A name written out without compression: length bytes, label bytes and the final zero byte.
inline constexpr std::size_t max_name_wire_length = 255;
inline constexpr std::size_t max_label_length = 63;
inline constexpr std::uint16_t class_top_bit = 0x8000;

namespace rr_type {
inline constexpr std::uint16_t a = 1, ns = 2, md = 3, mf = 4, cname = 5, soa = 6, mb = 7, mg = 8,
                               mr = 9, null = 10, wks = 11, ptr = 12, hinfo = 13, minfo = 14,
                               mx = 15, txt = 16, rp = 17, afsdb = 18, isdn = 20, rt = 21,
                               nsap = 22, nsap_ptr = 23, aaaa = 28, loc = 29, srv = 33, naptr = 35,
                               kx = 36, cert = 37, opt = 41, ds = 43, ipseckey = 45, rrsig = 46,
                               nsec = 47, dnskey = 48, dhcid = 49, zonemd = 63, svcb = 64,
                               https = 65, eui48 = 108, eui64 = 109, caa = 257;
}  // namespace rr_type

namespace rr_class {
inline constexpr std::uint16_t in = 1;
}

// One of the record types whose data the reader knows how to read.
constexpr bool is_known_type(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 20:
    case 21:
    case 22:
    case 23:
    case 28:
    case 29:
    case 33:
    case 35:
    case 36:
    case 37:
    case 41:
    case 43:
    case 45:
    case 46:
    case 47:
    case 48:
    case 49:
    case 63:
    case 64:
    case 65:
    case 108:
    case 109:
    case 257:
      return true;
    default:
      return false;
  }
}

// IXFR, AXFR, MAILB, MAILA and the query for all types stand only in questions.
constexpr bool is_question_type(std::uint16_t type) {
  return is_known_type(type) || (type >= 251 && type <= 255);
}

constexpr bool is_record_class(std::uint16_t cls) {
  const auto c = static_cast<std::uint16_t>(cls & ~class_top_bit);
  return c == 1 || c == 2 || c == 3 || c == 4 || c == 254;
}

// A question may also ask for any class (255).
constexpr bool is_question_class(std::uint16_t cls) {
  return is_record_class(cls) || static_cast<std::uint16_t>(cls & ~class_top_bit) == 255;
}

// Why a datagram does not read as a DNS message; tests and the fuzz target look at it.
enum class ReadError : std::uint8_t {
  None,
  ShortHeader,  // fewer than 12 bytes
  ZBitSet,
  Truncated,       // a name, question or record runs past the datagram (or its data)
  BadLabelLength,  // a length byte from 64 to 191
  ForwardPointer,  // a compression pointer to its own position or further on
  NameTooLong,     // more than 255 bytes written out
  BadQuestionType,
  BadQuestionClass,
  BadRecordClass,
  BadOptions,     // OPT data that is not a sequence of whole options
  BadRecordData,  // data of a known type that does not read as that type
};

}  // namespace tarnel::dns
