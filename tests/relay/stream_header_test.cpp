#include "relay/stream_header.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnel::relay {
namespace {

FlowKey guest_flow() { return FlowKey{{10, 211, 0, 2}, 60000, {10, 212, 0, 7}, 443}; }

std::string header_text(const FlowKey& flow, const std::optional<std::string>& host) {
  const auto bytes = build_stream_header(flow, host);
  return std::string(bytes.begin(), bytes.end());
}

TEST(StreamHeader, UnnamedDestinationGivesTheSeventyFiveByteLine) {
  const auto bytes = build_stream_header(guest_flow(), std::nullopt);
  EXPECT_EQ(bytes.size(), 75u);
  EXPECT_EQ(
      std::string(bytes.begin(), bytes.end()),
      "{\"dst\":\"10.212.0.7\",\"host\":null,\"port\":443,\"src\":\"10.211.0.2:60000\",\"v\":1}\n");
}

struct AddressCase {
  FlowKey flow;
  const char* expected;
};

TEST(StreamHeader, AddressesAndPortsAreWrittenWithoutLeadingZeros) {
  const AddressCase cases[] = {
      {{{0, 0, 0, 0}, 0, {0, 0, 0, 0}, 1},
       "{\"dst\":\"0.0.0.0\",\"host\":null,\"port\":1,\"src\":\"0.0.0.0:0\",\"v\":1}\n"},
      {{{255, 255, 255, 255}, 65535, {255, 255, 255, 255}, 65535},
       "{\"dst\":\"255.255.255.255\",\"host\":null,\"port\":65535,"
       "\"src\":\"255.255.255.255:65535\",\"v\":1}\n"},
      {{{1, 20, 100, 9}, 80, {100, 10, 1, 0}, 8080},
       "{\"dst\":\"100.10.1.0\",\"host\":null,\"port\":8080,\"src\":\"1.20.100.9:80\",\"v\":1}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(header_text(c.flow, std::nullopt), c.expected);
}

struct HostCase {
  std::string host;
  std::string written;  // what stands between the quotes of "host"
};

TEST(StreamHeader, HostIsEscapedOnlyWhereJsonRequires) {
  const HostCase cases[] = {
      {"", ""},
      {"example.com", "example.com"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {std::string("\b\t\n\f\r"), "\\b\\t\\n\\f\\r"},
      {std::string("\x00", 1), "\\u0000"},
      {"\x01\x07\x0b\x0e\x1f", "\\u0001\\u0007\\u000b\\u000e\\u001f"},
      {"\x1a\x1b", "\\u001a\\u001b"},
      {" /'<>&\x7f", " /'<>&\x7f"},
      {"b\xc3\xbc"
       "cher.de",
       "b\xc3\xbc"
       "cher.de"},
      {"\xef\xbf\xbd.\xe2\x82\xac", "\xef\xbf\xbd.\xe2\x82\xac"},
      {"\xff\x80", "\xff\x80"},
  };
  for (const auto& c : cases) {
    const std::string expected = "{\"dst\":\"10.212.0.7\",\"host\":\"" + c.written +
                                 "\",\"port\":443,\"src\":\"10.211.0.2:60000\",\"v\":1}\n";
    EXPECT_EQ(header_text(guest_flow(), c.host), expected)
        << "host of " << c.host.size() << " bytes";
  }
}

TEST(StreamHeader, EveryControlByteIsEscapedAndNoOtherByteIs) {
  for (int b = 0; b < 256; ++b) {
    const std::string host(1, static_cast<char>(b));
    const std::string line = header_text(guest_flow(), host);
    const auto start = line.find("\"host\":\"") + 8;
    const auto end = line.find("\",\"port\"");
    const std::string written = line.substr(start, end - start);
    if (b < 0x20 || b == '"' || b == '\\') {
      EXPECT_EQ(written[0], '\\') << "byte " << b;
      EXPECT_GE(written.size(), 2u);
    } else {
      EXPECT_EQ(written, host) << "byte " << b;
    }
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "byte " << b;
  }
}

}  // namespace
}  // namespace tarnel::relay
