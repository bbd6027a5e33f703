// Record data by type. Each known type is a short grammar over a few pieces (fixed fields, names,
// character-strings, the rest of the data), read by RdataCursor; a type with inner structure of
// its own (OPT options, NSEC type bitmaps, SVCB parameters, IPSECKEY gateways) gets a helper.
// Formats: RFC 1035 (A to TXT), 1183 (RP, AFSDB, ISDN, RT), 1706 (NSAP, NSAP-PTR), 3596 (AAAA),
// 1876 (LOC), 2782 (SRV), 3403 (NAPTR), 2230 (KX), 4398 (CERT), 6891 (OPT), 4034 (DS, RRSIG,
// NSEC, DNSKEY), 4025 (IPSECKEY), 4701 (DHCID), 8976 (ZONEMD), 9460 (SVCB, HTTPS), 7043 (EUI48,
// EUI64), 8659 (CAA).

#include "dns/rdata.hpp"

namespace tarnel::dns {
namespace {

class RdataCursor {
 public:
  RdataCursor(Bytes message, std::size_t begin, std::size_t end)
      : message_(message), pos_(begin), end_(end) {}

  bool fixed(std::size_t n) {
    if (end_ - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  bool name() {
    const NameCheck check = check_name(message_, pos_, end_);
    if (check.error != ReadError::None) return false;
    pos_ = check.end;
    return true;
  }
  // <character-string>: a length byte and that many bytes.
  bool string() { return pos_ < end_ && fixed(std::size_t{message_[pos_]} + 1); }
  bool strings_to_end() {
    do {
      if (!string()) return false;
    } while (!done());
    return true;
  }
  bool rest() {
    pos_ = end_;
    return true;
  }
  bool done() const { return pos_ == end_; }
  std::size_t left() const { return end_ - pos_; }
  std::uint8_t u8(std::size_t at) const { return message_[pos_ + at]; }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(message_[pos_ + at] << 8 | message_[pos_ + at + 1]);
  }

 private:
  Bytes message_;
  std::size_t pos_;
  std::size_t end_;
};

// OPT: whole options, each a code, a length and that many bytes.
bool opt_options(RdataCursor& c) {
  while (!c.done()) {
    if (c.left() < 4) return false;
    const std::size_t len = c.u16(2);
    if (!c.fixed(4 + len)) return false;
  }
  return true;
}

// NSEC type bitmaps: window blocks in rising order, each with 1 to 32 bitmap bytes.
bool type_bitmaps(RdataCursor& c) {
  int last_window = -1;
  while (!c.done()) {
    if (c.left() < 2) return false;
    const int window = c.u8(0);
    const std::size_t len = c.u8(1);
    if (window <= last_window || len < 1 || len > 32 || !c.fixed(2 + len)) return false;
    last_window = window;
  }
  return true;
}

// SVCB and HTTPS parameters: key, length, value, with the keys strictly rising.
bool svc_params(RdataCursor& c) {
  int last_key = -1;
  while (!c.done()) {
    if (c.left() < 4) return false;
    const int key = c.u16(0);
    const std::size_t len = c.u16(2);
    if (key <= last_key || !c.fixed(4 + len)) return false;
    last_key = key;
  }
  return true;
}

// IPSECKEY: precedence, gateway type, algorithm, the gateway its type names, the public key.
bool ipseckey_data(RdataCursor& c) {
  if (c.left() < 3) return false;
  const std::uint8_t gateway_type = c.u8(1);
  c.fixed(3);
  switch (gateway_type) {
    case 0:
      return c.rest();
    case 1:
      return c.fixed(4) && c.rest();
    case 2:
      return c.fixed(16) && c.rest();
    case 3:
      return c.name() && c.rest();
    default:
      return false;
  }
}

// LOC: only version 0 has a published layout (16 bytes); other versions pass unread.
bool loc_data(RdataCursor& c) {
  if (c.u8(0) != 0) return c.rest();
  return c.fixed(16) && c.done();
}

// CAA: flags, a tag of at least one byte, the value.
bool caa_data(RdataCursor& c) {
  if (c.left() < 2 || c.u8(1) == 0) return false;
  return c.fixed(1) && c.string() && c.rest();
}

bool readable(RdataCursor& c, std::uint16_t type) {
  using namespace rr_type;
  switch (type) {
    case a:
      return c.fixed(4) && c.done();
    case ns:
    case md:
    case mf:
    case cname:
    case mb:
    case mg:
    case mr:
    case ptr:
    case nsap_ptr:
      return c.name() && c.done();
    case soa:
      return c.name() && c.name() && c.fixed(20) && c.done();
    case null:
    case nsap:
      return c.rest();
    case wks:
      return c.fixed(5) && c.rest();
    case hinfo:
      return c.string() && c.string() && c.done();
    case minfo:
    case rp:
      return c.name() && c.name() && c.done();
    case mx:
    case afsdb:
    case rt:
    case kx:
      return c.fixed(2) && c.name() && c.done();
    case txt:
      return c.strings_to_end();
    case isdn:
      return c.string() && (c.done() || (c.string() && c.done()));
    case aaaa:
      return c.fixed(16) && c.done();
    case loc:
      return loc_data(c);
    case srv:
      return c.fixed(6) && c.name() && c.done();
    case naptr:
      return c.fixed(4) && c.string() && c.string() && c.string() && c.name() && c.done();
    case cert:
      return c.fixed(5) && c.rest();
    case opt:
      return opt_options(c);
    case ds:
    case dnskey:
      return c.fixed(4) && c.rest();
    case ipseckey:
      return ipseckey_data(c);
    case rrsig:
      return c.fixed(18) && c.name() && c.rest();
    case nsec:
      return c.name() && type_bitmaps(c);
    case dhcid:
      return c.fixed(3) && c.rest();
    case zonemd:
      return c.fixed(6 + 12) && c.rest();  // the digest has at least 12 bytes
    case svcb:
    case https:
      return c.fixed(2) && c.name() && svc_params(c);
    case eui48:
      return c.fixed(6) && c.done();
    case eui64:
      return c.fixed(8) && c.done();
    case caa:
      return caa_data(c);
    default:
      return c.rest();
  }
}

}  // namespace

ReadError check_rdata(Bytes message, std::size_t begin, std::size_t end, std::uint16_t type) {
  if (begin == end) return ReadError::None;
  RdataCursor c(message, begin, end);
  if (readable(c, type)) return ReadError::None;
  return type == rr_type::opt ? ReadError::BadOptions : ReadError::BadRecordData;
}

}  // namespace tarnel::dns
