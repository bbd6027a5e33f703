#include "relay/stream_header.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace tarnel::relay {
namespace {

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  std::ranges::copy(text, std::back_inserter(out));
}

void append_decimal(std::vector<std::uint8_t>& out, unsigned value) {
  append_text(out, std::to_string(value));
}

void append_ipv4(std::vector<std::uint8_t>& out, const netstack::Ipv4Addr& addr) {
  for (std::size_t i = 0; i < addr.octets.size(); ++i) {
    if (i != 0) out.push_back('.');
    append_decimal(out, addr.octets[i]);
  }
}

// Only the quote, the backslash and the control bytes are escaped; every other byte, UTF-8
// sequences and 0x7F included, goes out as it came, so the peer sees the name key unchanged.
void append_escaped(std::vector<std::uint8_t>& out, std::string_view text) {
  static constexpr char hex_digits[] = "0123456789abcdef";
  for (char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    switch (byte) {
      case '"':
        append_text(out, "\\\"");
        break;
      case '\\':
        append_text(out, "\\\\");
        break;
      case '\b':
        append_text(out, "\\b");
        break;
      case '\t':
        append_text(out, "\\t");
        break;
      case '\n':
        append_text(out, "\\n");
        break;
      case '\f':
        append_text(out, "\\f");
        break;
      case '\r':
        append_text(out, "\\r");
        break;
      default:
        if (byte < 0x20) {
          append_text(out, "\\u00");
          out.push_back(static_cast<std::uint8_t>(hex_digits[byte >> 4]));
          out.push_back(static_cast<std::uint8_t>(hex_digits[byte & 0x0f]));
        } else {
          out.push_back(byte);
        }
    }
  }
}

}  // namespace

std::vector<std::uint8_t> build_stream_header(const FlowKey& flow,
                                              const std::optional<std::string>& host) {
  std::vector<std::uint8_t> out;
  out.reserve(96 + (host ? host->size() : 0));
  append_text(out, "{\"dst\":\"");
  append_ipv4(out, flow.dst_addr);
  append_text(out, "\",\"host\":");
  if (host) {
    out.push_back('"');
    append_escaped(out, *host);
    out.push_back('"');
  } else {
    append_text(out, "null");
  }
  append_text(out, ",\"port\":");
  append_decimal(out, flow.dst_port);
  append_text(out, ",\"src\":\"");
  append_ipv4(out, flow.src_addr);
  out.push_back(':');
  append_decimal(out, flow.src_port);
  append_text(out, "\",\"v\":1}\n");
  return out;
}

}  // namespace tarnel::relay
