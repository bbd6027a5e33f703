// Accepted command lines and the address and prefix syntax.

#include "main/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tarnel {
namespace {

using engine::Config;
using netstack::Ipv4Addr;

Config parse_ok(std::vector<std::string_view> args) {
  args.insert(args.begin(), "tarnel-net");
  auto result = parse_args(args);
  if (auto* message = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << "refused: " << *message;
    return {};
  }
  return std::get<Config>(result);
}

TEST(ParseArgs, DefaultsAndRequiredPaths) {
  const Config c = parse_ok({"--frames", "/a", "--streams", "/b"});
  EXPECT_EQ(c.frames, "/a");
  EXPECT_EQ(c.streams, "/b");
  EXPECT_EQ(c.gateway, (Ipv4Addr{{10, 211, 0, 1}}));
  EXPECT_EQ(c.fake_net, (Ipv4Addr{{10, 212, 0, 0}}));
  EXPECT_EQ(c.prefix, 24);
}

TEST(ParseArgs, ValuesAreTakenAsGivenAndTheLastRepetitionCounts) {
  const Config c = parse_ok({"--frames", "--streams", "--streams", "", "--prefix", "16", "--prefix",
                             "20", "--frames", "/x"});
  EXPECT_EQ(c.frames, "/x");
  EXPECT_EQ(c.streams, "");
  EXPECT_EQ(c.prefix, 20);
}

TEST(ParseArgs, AcceptedAddresses) {
  struct Case {
    const char* option;
    const char* value;
    Ipv4Addr expected;
  };
  for (const Case& k :
       {Case{"--gateway", "240.0.0.1", {240, 0, 0, 1}},
        Case{"--gateway", "223.255.255.255", {223, 255, 255, 255}},
        Case{"--gateway", "1.0.0.0", {1, 0, 0, 0}}, Case{"--fake-net", "0.0.0.0", {0, 0, 0, 0}},
        Case{"--fake-net", "255.255.255.255", {255, 255, 255, 255}},
        Case{"--fake-net", "198.51.100.10", {198, 51, 100, 10}}}) {
    const Config c = parse_ok({"--frames", "/a", "--streams", "/b", k.option, k.value});
    EXPECT_EQ(std::string(k.option) == "--gateway" ? c.gateway : c.fake_net, k.expected)
        << k.option << " " << k.value;
  }
}

TEST(ParseArgs, AcceptedPrefixes) {
  struct Case {
    const char* value;
    int expected;
  };
  for (const Case& k : {Case{"+8", 8}, Case{"008", 8}, Case{"0", 0}, Case{"024", 24},
                        Case{"32", 32}, Case{"+0032", 32}, Case{"00000000000000000000001", 1}}) {
    EXPECT_EQ(parse_ok({"--frames", "/a", "--streams", "/b", "--prefix", k.value}).prefix,
              k.expected)
        << k.value;
  }
}

TEST(ParseIpv4, RefusedSyntax) {
  for (const char* text : {"", "1.2.3.", ".1.2.3", "1..2.3", "1.2.3.4 ", "+1.2.3.4", "1.2.3.0x1",
                           "00.1.2.3", "1.2.3.1000", "1.2.3.4.", "a.b.c.d", "1.2.3.-4"}) {
    EXPECT_FALSE(parse_ipv4(text)) << text;
  }
}

}  // namespace
}  // namespace tarnel
