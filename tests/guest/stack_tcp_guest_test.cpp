// Our stack's TCP against the Linux kernel: the guest talks to the stack server over the TAP,
// on a clean link and on one that drops and reorders 1% of the frames each way. Every byte is
// checked: guest-tcp compares what comes back with the pattern, and the server reports the
// count and SHA-256 of what it got.

#include <ostream>
#include <string>

#include "guest/guest_fixture.hpp"

namespace tarnel::guest {
namespace {

// Generous: on the impaired link the stack's loss recovery is slow (see the benchmark's lossy
// rows), and these tests are about every byte arriving, not about speed. For the same reason the
// impaired link carries 16 MiB per transfer: still a few hundred losses and reorderings each.
constexpr Millis test_timeout{240000};
constexpr int guest_deadline_seconds = 230;
struct Link {
  const char* name;
  Impairment impairment;
  std::uint64_t bulk_bytes;  // per direction
};

void PrintTo(const Link& link, std::ostream* out) { *out << link.name; }

class StackTcpTest : public GuestTest, public ::testing::WithParamInterface<Link> {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(start_stack_server(GetParam().impairment));
  }

  // Runs guest-tcp in the guest and expects its "ok" line.
  std::string guest_tcp(const std::string& arguments) {
    RunResult result = run_in_guest(helper_path("guest-tcp") + " --deadline " +
                                        std::to_string(guest_deadline_seconds) + " " + arguments,
                                    test_timeout);
    EXPECT_FALSE(result.timed_out) << arguments;
    EXPECT_EQ(result.status, 0) << arguments << ": " << result.output;
    EXPECT_EQ(result.output.rfind("ok ", 0), 0u) << result.output;
    return result.output;
  }
};

TEST_P(StackTcpTest, GuestToStackBulkArrivesWholeAndTheReportFollowsTheGuestsHalfClose) {
  const std::uint64_t bulk_bytes = GetParam().bulk_bytes;
  guest_tcp("sink 10.211.0.1 9 " + std::to_string(bulk_bytes));
  std::string line = "sink port=9 remote=10.211.0.2:";
  EXPECT_TRUE(wait_for_text(server_log(), line, Millis{5000}));
  std::string log = read_text(server_log());
  EXPECT_NE(
      log.find(" bytes=" + std::to_string(bulk_bytes) + " sha256=" + pattern_sha256(bulk_bytes)),
      std::string::npos)
      << log;
}

TEST_P(StackTcpTest, StackToGuestBulkArrivesWholeAndTheGuestMaySendAfterTheStacksFin) {
  const std::uint64_t bulk_bytes = GetParam().bulk_bytes;
  const std::uint64_t after = 1 << 20;
  std::string output =
      guest_tcp("source 10.211.0.1 19 " + std::to_string(bulk_bytes) + " " + std::to_string(after));
  std::string expected = "sent=" + std::to_string(bulk_bytes) + " after=" + std::to_string(after) +
                         " after_sha256=" + pattern_sha256(after);
  EXPECT_TRUE(wait_for_text(server_log(), expected, Millis{10000})) << read_text(server_log());
}

TEST_P(StackTcpTest, EchoCarriesBulkBothWaysAtOnce) {
  guest_tcp("echo 10.211.0.1 7 " + std::to_string(GetParam().bulk_bytes));
}

TEST_P(StackTcpTest, SynAckAnnouncesMss1460AndWindowScale3) {
  std::string output = guest_tcp("echo 10.211.0.1 7 1000");
  EXPECT_NE(output.find("snd_mss=1460 snd_wscale=3"), std::string::npos) << output;
}

TEST_P(StackTcpTest, TwoHundredConnectionsAtOnce) {
  std::string output = guest_tcp("many 10.211.0.1 7 200 50000");
  EXPECT_NE(output.find("flows=200"), std::string::npos);
}

TEST_P(StackTcpTest, GuestResetEndsTheConnectionAndTheServiceGoesOn) {
  guest_tcp("reset 10.211.0.1 7");
  EXPECT_TRUE(wait_for_text(server_log(), "end echo port=7 remote=10.211.0.2:", Millis{10000}));
  EXPECT_NE(read_text(server_log()).find(" reset\n"), std::string::npos) << read_text(server_log());
  guest_tcp("echo 10.211.0.1 7 100000");
}

TEST_P(StackTcpTest, PortWithoutSocketIsRefusedWithAReset) {
  for (const char* target : {"10.211.0.1 8080", "10.211.0.1 1", "198.51.100.7 7000"}) {
    RunResult result = run_in_guest(helper_path("guest-probe") + " tcp " + target, Millis{20000});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output.rfind("refused ", 0), 0u) << target << ": " << result.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Links, StackTcpTest,
                         ::testing::Values(Link{"Clean", {}, 64ull << 20},
                                           Link{"DropAndReorder", {1.0, 1.0, 7}, 16ull << 20}),
                         [](const auto& link) { return std::string(link.param.name); });

}  // namespace
}  // namespace tarnel::guest
