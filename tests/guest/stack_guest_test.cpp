// The daemon as a Linux guest sees it, through tap-bridge: ARP for every address of the subnet,
// no answer to pings, port-unreachable for UDP nobody serves, DNS answers from the fake pool,
// and TCP that is reset when no stream peer takes it, or carried when one does.

#include <arpa/inet.h>

#include <string>

#include "guest/guest_fixture.hpp"

namespace tarnel::guest {
namespace {

constexpr Millis probe_timeout{20000};

class DaemonGuestTest : public GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    if (!require_daemon()) return;
    ASSERT_TRUE(start_daemon());
  }

  // Runs guest-probe in the guest; returns its first word ("refused", "silent", ...).
  std::string probe(const std::string& arguments) {
    RunResult result = run_in_guest(helper_path("guest-probe") + " " + arguments, probe_timeout);
    EXPECT_EQ(result.status, 0) << arguments << ": " << result.output;
    return result.output.substr(0, result.output.find(' '));
  }

  std::string guest_output(const std::string& command) {
    RunResult result = run_in_guest(command, probe_timeout);
    EXPECT_EQ(result.status, 0) << command << ": " << result.output;
    return result.output;
  }
};

bool in_fake_pool(const std::string& text) {
  in_addr addr{};
  if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  std::uint32_t value = ntohl(addr.s_addr);
  return (value >> 16) == ((10u << 8) | 212u) && (value & 0xffff) != 0 &&
         (value & 0xffff) != 0xffff;
}

TEST_F(DaemonGuestTest, EveryAddressOfTheSubnetResolvesToTheGatewaysHardwareAddress) {
  for (const char* addr : {"10.211.0.1", "10.211.0.77", "10.211.0.254"}) {
    // The echo request goes unanswered, but the kernel has to resolve the address to send it.
    EXPECT_EQ(probe(std::string("ping ") + addr), "silent") << addr;
    std::string neigh = guest_output(std::string("ip neigh show ") + addr + " dev tap0");
    EXPECT_NE(neigh.find(std::string("lladdr ") + gateway_mac), std::string::npos)
        << addr << ": " << neigh;
  }
}

TEST_F(DaemonGuestTest, ArpFromOutsideTheSubnetGetsNoAnswer) {
  // A second address outside the gateway's subnet: the kernel asks from it for its neighbours.
  guest_output("ip addr add 10.99.0.2/24 dev tap0");
  EXPECT_EQ(probe("ping 10.99.0.1"), "silent");
  std::string neigh = guest_output("ip neigh show 10.99.0.1 dev tap0");
  EXPECT_EQ(neigh.find("lladdr"), std::string::npos) << neigh;
}

TEST_F(DaemonGuestTest, GuestThatNeverAnsweredArpStillGetsItsAnswers) {
  // With a static entry for the gateway the guest sends IPv4 before any ARP exchange: the daemon
  // has to ask for the guest's address before its answers can go out.
  guest_output(std::string("ip neigh replace 10.211.0.1 lladdr ") + gateway_mac +
               " dev tap0 nud permanent");
  auto addr = lines(guest_output("dig +short +time=3 +tries=1 @10.211.0.1 static.example A"));
  ASSERT_EQ(addr.size(), 1u);
  EXPECT_TRUE(in_fake_pool(addr[0])) << addr[0];
  EXPECT_EQ(probe("udp 10.211.0.1 123"), "refused");
}

TEST_F(DaemonGuestTest, PingsGetNoAnswer) {
  for (const char* addr : {"10.211.0.1", "198.51.100.1", "10.212.0.1"})
    EXPECT_EQ(probe(std::string("ping ") + addr), "silent") << addr;
}

TEST_F(DaemonGuestTest, UdpToAPortNobodyServesIsRefused) {
  for (const char* target : {"10.211.0.1 123", "198.51.100.1 53", "10.211.0.9 7"})
    EXPECT_EQ(probe(std::string("udp ") + target), "refused") << target;
}

TEST_F(DaemonGuestTest, UdpToABroadcastAddressGetsNoAnswer) {
  for (const char* target : {"255.255.255.255 67", "10.211.0.255 67"})
    EXPECT_EQ(probe(std::string("udp ") + target), "silent") << target;
}

TEST_F(DaemonGuestTest, DnsAnswersEachNameFromTheFakePoolAndKeepsIt) {
  const std::string dig = "dig +short +time=2 +tries=2 ";
  // The first query goes through the guest's resolv.conf, the others straight to the gateway.
  auto first = lines(guest_output(dig + "first.example A"));
  auto second = lines(guest_output(dig + "@10.211.0.1 second.example A"));
  auto again = lines(guest_output(dig + "@10.211.0.1 FIRST.example. A"));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(in_fake_pool(first[0])) << first[0];
  EXPECT_TRUE(in_fake_pool(second[0])) << second[0];
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(first[0], again[0]);
}

TEST_F(DaemonGuestTest, DnsGivesNoRecordForOtherQuestionTypes) {
  std::string output = guest_output("dig +time=2 +tries=2 @10.211.0.1 name.example AAAA");
  EXPECT_NE(output.find("status: NOERROR"), std::string::npos) << output;
  EXPECT_NE(output.find("ANSWER: 0"), std::string::npos) << output;
}

TEST_F(DaemonGuestTest, TcpWithoutAStreamPeerIsReset) {
  for (const char* target : {"10.211.0.1 80", "10.212.0.5 443", "198.51.100.1 22"}) {
    std::string outcome = probe(std::string("tcp ") + target);
    EXPECT_TRUE(outcome == "reset" || outcome == "refused") << target << ": " << outcome;
  }
}

TEST_F(DaemonGuestTest, TcpToANamedAddressReachesTheStreamPeerWithItsName) {
  if (!require_tool("stream-peer")) return;
  ASSERT_TRUE(start_stream_peer({"echo"}));
  auto addr = lines(guest_output("dig +short +time=2 +tries=2 @10.211.0.1 echo.example A"));
  ASSERT_EQ(addr.size(), 1u);
  RunResult result =
      run_in_guest(helper_path("guest-tcp") + " echo " + addr[0] + " 443 4194304", Millis{60000});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.rfind("ok ", 0), 0u) << result.output;
  EXPECT_NE(result.output.find("snd_mss=1460 snd_wscale=3"), std::string::npos) << result.output;
  std::string log = read_text(peer_log());
  EXPECT_NE(log.find("\"dst\":\"" + addr[0] + "\",\"host\":\"echo.example\",\"port\":443"),
            std::string::npos)
      << log;
}

TEST_F(DaemonGuestTest, EndOfStdinStopsTheDaemonAndThenTheBridgeWithStatusZero) {
  EXPECT_EQ(probe("udp 10.211.0.1 123"), "refused");  // the link is up and carries frames
  daemon()->close_stdin();
  EXPECT_EQ(daemon()->wait_for(Millis{5000}), std::optional<int>(0));
  EXPECT_EQ(bridge()->wait_for(Millis{5000}), std::optional<int>(0));
}

// The same road through a link that drops and reorders 1% of the frames each way (tap-bridge's
// impairment): the daemon's stack has to recover every loss.
class ImpairedDaemonGuestTest : public DaemonGuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    if (!require_daemon() || !require_tool("stream-peer")) return;
    ASSERT_TRUE(start_daemon({.drop_percent = 1, .reorder_percent = 1, .seed = 11}));
  }
};

TEST_F(ImpairedDaemonGuestTest, TcpThroughTheDaemonSurvivesLossAndReordering) {
  ASSERT_TRUE(start_stream_peer({"echo"}));
  auto addr = lines(guest_output("dig +short +time=2 +tries=5 @10.211.0.1 lossy.example A"));
  ASSERT_EQ(addr.size(), 1u);
  RunResult result = run_in_guest(
      helper_path("guest-tcp") + " --deadline 200 echo " + addr[0] + " 80 4194304", Millis{210000});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output.rfind("ok ", 0), 0u) << result.output;
}

}  // namespace
}  // namespace tarnel::guest
