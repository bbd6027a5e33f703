// How long the daemon keeps a connection, as a Linux guest in a network namespace of the test's
// own and the stream peer see it: handshakes that the guest leaves half-open must not keep their
// streams, the bytes behind the guest's FIN must reach a stream peer that reads late, and a
// stream peer that stops reading must end the guest's connection with a reset. Last, a daemon
// started on addresses other than the defaults shows them in its DNS answers and header lines.
//
// The guest side is lifetime-client (raw SYNs, and connections that watch how they end) or
// guest-tcp; the stream peer is stream-peer or fault-peer.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_fixture.hpp"

namespace tarnel::guest {
namespace {

namespace fs = std::filesystem;

constexpr Millis client_timeout{30000};
// How long a connection that has lost its guest or its stream peer may linger.
constexpr Millis removal_bound{10000};

std::string client(const std::string& arguments) {
  return helper_path("lifetime-client") + " " + arguments;
}

class LifetimeGuestTest : public GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    if (require_daemon()) require_tool("stream-peer");
  }

  std::size_t daemon_descriptors() {
    std::error_code error;
    fs::directory_iterator entries("/proc/" + std::to_string(daemon()->pid()) + "/fd", error);
    return error ? 0 : static_cast<std::size_t>(std::distance(entries, fs::directory_iterator{}));
  }
};

// ---- handshakes the guest leaves half-open ----

struct ScanCase {
  const char* kind;  // lifetime-client's scan kind
};

void PrintTo(const ScanCase& c, std::ostream* out) { *out << c.kind; }

class HalfOpenTest : public LifetimeGuestTest, public ::testing::WithParamInterface<ScanCase> {};

// A SYN scan leaves handshakes that never complete: the guest resets each one after the SYN-ACK,
// or the stack drops each SYN for its checksum. A connection kept for every such SYN, stream and
// all, would use up the daemon's descriptors; under a limit of 128 every later connection would
// fail. They must go within seconds, and a SYN of the same 4-tuple then opens a new connection.
TEST_P(HalfOpenTest, AScansHalfOpenConnectionsGoAwayWithTheirStreams) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_stream_peer({"echo"}));
  const rlimit limit{128, 128};
  ASSERT_EQ(::prlimit(daemon()->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  // One connection first, so that whatever the daemon opens once for its first one counts in
  // the descriptors it holds before the scan.
  RunResult warm_up =
      run_in_guest(helper_path("guest-tcp") + " echo 198.51.100.71 7 1000", client_timeout);
  ASSERT_EQ(warm_up.output.rfind("ok echo bytes=1000", 0), 0u) << warm_up.output;
  std::this_thread::sleep_for(Millis{200});
  const std::size_t before = daemon_descriptors();
  ASSERT_GT(before, 0u);

  const std::string scanned = "198.51.100.70";
  RunResult scan =
      run_in_guest(client(std::string("scan ") + GetParam().kind + " " + scanned + " 1 200 30000"),
                   client_timeout);
  ASSERT_EQ(scan.output, "ok sent=200\n");
  std::size_t most = 0;
  auto settled = [&] {
    const std::size_t now = daemon_descriptors();
    most = std::max(most, now);
    return now <= before + 2;
  };
  // The relays of the last SYNs have run by then.
  std::this_thread::sleep_for(Millis{300});
  const bool returned = wait_until(removal_bound, settled);
  EXPECT_TRUE(returned) << "the daemon holds " << daemon_descriptors() << " descriptors "
                        << removal_bound.count() << " ms after the scan, " << before
                        << " before it";
  std::printf("daemon descriptors: %zu before the scan, at most %zu after it, %zu at the end\n",
              before, most, daemon_descriptors());

  // A new connection, and one on the 4-tuple of the scan's first SYN, which must be a connection
  // of its own with its own stream and header line.
  RunResult fresh =
      run_in_guest(helper_path("guest-tcp") + " echo 198.51.100.71 7 100000", client_timeout);
  EXPECT_EQ(fresh.output.rfind("ok echo bytes=100000", 0), 0u) << fresh.output;
  // The header lines of the first SYN's 4-tuple.
  auto first_tuple = [&] {
    std::vector<std::string> out;
    for (const auto& line : header_lines(read_text(peer_log())))
      if (line.starts_with("{\"dst\":\"" + scanned + "\",\"host\":null,\"port\":1,") &&
          line.ends_with(":30000\",\"v\":1}"))
        out.push_back(line);
    return out;
  };
  const std::size_t headers_before = first_tuple().size();
  RunResult again = run_in_guest(client("echo " + scanned + " 1 30000 10000"), client_timeout);
  EXPECT_EQ(again.output.rfind("ok echo", 0), 0u) << again.output;
  const auto headers_after = first_tuple();
  EXPECT_EQ(headers_after.size(), headers_before + 1)
      << "the scanned 4-tuple's new SYN did not open a stream of its own; its header lines: "
      << ::testing::PrintToString(headers_after);
}

INSTANTIATE_TEST_SUITE_P(Scans, HalfOpenTest,
                         ::testing::Values(ScanCase{"reset"}, ScanCase{"bad-checksum"}),
                         [](const auto& scan) {
                           std::string name = scan.param.kind;
                           std::erase(name, '-');
                           return name;
                         });

// ---- the bytes behind the guest's FIN ----

// The stream peer ends its side at once and reads nothing for a while. The guest sends until
// the daemon holds some of its bytes unread in the guest socket, then its FIN: the daemon's socket
// is in TIME-WAIT with those bytes, and stays there past the stack's 30 s of TIME-WAIT before the
// peer reads. Every byte must still reach the peer, then the end of the stream.
TEST_F(LifetimeGuestTest, BytesBehindTheGuestsFinOutlastTimeWaitForAPeerThatReadsLate) {
  ASSERT_TRUE(start_daemon());
  const std::string go = dir() + "/go";
  ASSERT_TRUE(start_fault_peer({"late-read", go}));
  RunResult fill = run_in_guest(client("fill 198.51.100.80 80"), client_timeout);
  ASSERT_EQ(fill.output.rfind("ok sent=", 0), 0u) << fill.output;
  const std::string sent = fill.output.substr(8, fill.output.find(' ', 8) - 8);
  std::printf("guest: %s", fill.output.c_str());

  std::this_thread::sleep_for(Millis{32000});
  std::ofstream(go) << "go\n";
  ASSERT_TRUE(wait_for_text(peer_log(), "late-read bytes=", Millis{20000}))
      << "the stream never ended: " << read_text(peer_log());
  EXPECT_NE(read_text(peer_log()).find("late-read bytes=" + sent + "\n"), std::string::npos)
      << "the guest sent " << sent << " bytes; the peer read:\n"
      << read_text(peer_log());
}

// ---- a stream peer that stops reading ----

struct DeafCase {
  const char* name;
  const char* guest_end;   // lifetime-client wait's last word: open or fin
  const char* peer_reply;  // fault-peer deaf's bytes toward the guest
  const char* guest_sees;  // the start of lifetime-client's line
};

void PrintTo(const DeafCase& c, std::ostream* out) { *out << c.name; }

class DeafPeerTest : public LifetimeGuestTest, public ::testing::WithParamInterface<DeafCase> {};

// The peer shuts its read side before its ack byte, so the daemon's write of the guest's bytes
// fails while its reads of the stream see no end. A guest still sending must learn that its
// bytes went nowhere (a reset, though they were acknowledged); one that had sent its FIN before
// the write failed gets the peer's reply and the end of the stream as usual.
TEST_P(DeafPeerTest, TheGuestLearnsOfItsRefusedBytesOnlyWhileStillSending) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_fault_peer({"deaf", GetParam().peer_reply}));
  RunResult result = run_in_guest(
      client(std::string("wait 198.51.100.90 80 1000 10 ") + GetParam().guest_end), client_timeout);
  EXPECT_EQ(result.output.rfind(GetParam().guest_sees, 0), 0u) << "the guest saw " << result.output;
  std::printf("guest: %s", result.output.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, DeafPeerTest,
    ::testing::Values(DeafCase{"GuestStillSending", "open", "0", "end=reset received=0 "},
                      DeafCase{"GuestFinishedSending", "fin", "4000", "end=eof received=4000 "}),
    [](const auto& deaf) { return std::string(deaf.param.name); });

// ---- a daemon on addresses of its own ----

TEST_F(LifetimeGuestTest, NonDefaultAddressesShowInDnsAnswersAndHeaderLines) {
  ASSERT_TRUE(
      start_daemon({}, {"--gateway", "10.98.0.1", "--prefix", "16", "--fake-net", "10.99.0.0"}));
  // The guest moves into the daemon's /16, outside the /24 a default prefix would give.
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "-n", ns(), "addr", "flush", "dev", "tap0"},
           {"ip", "-n", ns(), "addr", "add", "10.98.7.2/16", "dev", "tap0"},
           {"ip", "-n", ns(), "route", "add", "default", "via", "10.98.0.1"}}) {
    RunResult result = run_command(step, Millis{10000});
    ASSERT_EQ(result.status, 0) << step[3] << ": " << result.output;
  }
  std::ofstream("/etc/netns/" + ns() + "/resolv.conf") << "nameserver 10.98.0.1\n";
  ASSERT_TRUE(start_stream_peer({"echo"}));

  struct Case {
    const char* name;  // asked for, or "" to connect to `dst` unasked
    const char* dst;
    int port;
    const char* host_json;
  };
  const Case cases[] = {{"one.example", "10.99.0.1", 7, "\"one.example\""},
                        {"Two.Example", "10.99.0.2", 8080, "\"two.example\""},
                        {"", "10.98.0.1", 22, "null"}};
  for (const Case& c : cases) {
    if (*c.name != '\0') {
      RunResult dig =
          run_in_guest(std::string("dig +time=2 +tries=2 +short ") + c.name + " A", client_timeout);
      EXPECT_EQ(dig.output, std::string(c.dst) + "\n") << c.name;
      RunResult libc = run_in_guest(std::string("getent ahostsv4 ") + c.name, client_timeout);
      EXPECT_EQ(libc.output.rfind(std::string(c.dst) + " ", 0), 0u) << libc.output;
    }
    RunResult echo = run_in_guest(
        helper_path("guest-tcp") + " echo " + c.dst + " " + std::to_string(c.port) + " 1000",
        client_timeout);
    EXPECT_EQ(echo.output.rfind("ok echo bytes=1000", 0), 0u) << c.dst << ": " << echo.output;
  }
  auto headers = header_lines(read_text(peer_log()));
  ASSERT_EQ(headers.size(), std::size(cases)) << read_text(peer_log());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string head = std::string("{\"dst\":\"") + cases[i].dst +
                             "\",\"host\":" + cases[i].host_json +
                             ",\"port\":" + std::to_string(cases[i].port) + ",\"src\":\"10.98.7.2:";
    EXPECT_EQ(headers[i].rfind(head, 0), 0u) << headers[i];
    EXPECT_TRUE(headers[i].ends_with("\",\"v\":1}")) << headers[i];
  }
}

}  // namespace
}  // namespace tarnel::guest
