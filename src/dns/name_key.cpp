#include "dns/name_key.hpp"

#include <cstddef>
#include <cstdint>

namespace tarnel::dns {
namespace {

constexpr char replacement[] = "\xEF\xBF\xBD";

// The length a well-formed sequence led by `lead` has, and the range its second byte must lie in
// (Table 3-7 of the Unicode Standard); 0 for a byte that cannot lead.
struct Lead {
  std::size_t length;
  std::uint8_t second_lo;
  std::uint8_t second_hi;
};

constexpr Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// How many bytes from `at` form a well-formed sequence (all of it) or, when ill-formed, the
// maximal subpart to be replaced (at least one byte). `whole` tells which.
std::size_t sequence_at(Bytes bytes, std::size_t at, bool& whole) {
  const Lead lead = lead_of(bytes[at]);
  whole = false;
  if (lead.length == 0) return 1;
  std::size_t n = 1;
  for (; n < lead.length; ++n) {
    if (at + n >= bytes.size()) return n;
    const std::uint8_t b = bytes[at + n];
    const bool fits =
        n == 1 ? (b >= lead.second_lo && b <= lead.second_hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return n;
  }
  whole = true;
  return n;
}

}  // namespace

void append_utf8_lossy(std::string& out, Bytes bytes) {
  const char* text = reinterpret_cast<const char*>(bytes.data());
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Names are nearly always ASCII: copy a whole run at once.
    std::size_t run = at;
    while (run < bytes.size() && bytes[run] < 0x80) ++run;
    if (run > at) {
      out.append(text + at, run - at);
      at = run;
      continue;
    }
    bool whole = false;
    const std::size_t n = sequence_at(bytes, at, whole);
    if (whole) {
      out.append(text + at, n);
    } else {
      out.append(replacement, 3);
    }
    at += n;
  }
}

void append_name_key(std::string& out, const Name& name) {
  const std::size_t start = out.size();
  bool first = true;
  for (Bytes label : name) {
    if (!first) out.push_back('.');
    first = false;
    append_utf8_lossy(out, label);
  }
  while (out.size() > start && out.back() == '.') out.pop_back();
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
}

}  // namespace tarnel::dns
