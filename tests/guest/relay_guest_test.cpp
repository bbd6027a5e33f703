// The daemon's whole job as a Linux guest and the stream peer see it: every guest TCP connection
// reaches the stream peer behind its header line, bytes go both ways whole (checked by SHA-256
// and byte by byte) on a clean link and on one that drops and reorders frames, each side's
// half-close reaches the other while the other direction goes on, a peer that refuses gives the
// guest a reset, a side that stops reading holds the other back within bounded buffers, and
// TCP to port 0 is not carried.
//
// The guest side is relay-client or guest-tcp inside the guest namespace. When a test needs to
// play the service behind the stream peer (half-close from that side, reading or writing on
// command), the stream peer runs in "forward" mode inside a second namespace of the test's own,
// whose loopback holds a FarEnd; that namespace's TCP buffers are made small, so what the bounds
// below allow for is the daemon's own holding, not the kernel's autotuned buffers.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_fixture.hpp"
#include "guest/relay_far_end.hpp"

namespace tarnel::guest {
namespace {

constexpr Millis client_timeout{110000};
constexpr Millis short_timeout{20000};
constexpr Millis stop_grace{2000};
constexpr std::uint64_t bulk_bytes = 64 * mib;
constexpr std::uint64_t budget = 1 * mib;
constexpr std::uint64_t daemon_rss_limit_kib = 64 * 1024;

// Whether `line` is exactly the header line of a guest connection from 10.211.0.2 (any source
// port) to `dst`:`port`; `host_json` is the "host" value as JSON text ("null" or a quoted name).
bool is_header(const std::string& line, const std::string& dst, const std::string& host_json,
               int port) {
  const std::string head = "{\"dst\":\"" + dst + "\",\"host\":" + host_json +
                           ",\"port\":" + std::to_string(port) + ",\"src\":\"10.211.0.2:";
  const std::string tail = "\",\"v\":1}";
  if (line.rfind(head, 0) != 0 || line.size() < head.size() + tail.size() + 1) return false;
  if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string src_port = line.substr(head.size(), line.size() - head.size() - tail.size());
  return src_port.size() <= 5 && src_port[0] != '0' &&
         src_port.find_first_not_of("0123456789") == std::string::npos;
}

class RelayGuestTest : public GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    if (require_daemon()) require_tool("stream-peer");
  }

  void TearDown() override {
    if (far_peer_) {
      far_peer_->stop(stop_grace);
      far_peer_.reset();
    }
    far_end_.reset();
    if (!peer_ns_.empty()) run_command({"ip", "netns", "del", peer_ns_}, short_timeout);
    GuestTest::TearDown();
  }

  // Runs relay-client (or another helper) in the guest and expects its "ok" line.
  std::string guest_ok(const std::string& helper, const std::string& arguments) {
    RunResult result = run_in_guest(helper_path(helper) + " " + arguments, client_timeout);
    EXPECT_FALSE(result.timed_out) << arguments;
    EXPECT_EQ(result.output.rfind("ok ", 0), 0u)
        << helper << " " << arguments << ": " << result.output;
    return result.output;
  }

  // relay-client in the guest without waiting for it; its output goes to `log`.
  Process* guest_async(const std::string& arguments, const std::string& log) {
    return start_in_guest(helper_path("relay-client") + " " + arguments, log);
  }

  // The stream peer in "forward" mode to a FarEnd in a namespace of its own.
  bool start_far_end(const FarEndPlan& plan) {
    peer_ns_ = ns() + "-p";
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", peer_ns_},
             {"ip", "-n", peer_ns_, "link", "set", "lo", "up"},
             {"ip", "netns", "exec", peer_ns_, "sysctl", "-qw",
              "net.ipv4.tcp_rmem=4096 32768 65536", "net.ipv4.tcp_wmem=4096 32768 65536"}}) {
      RunResult result = run_command(step, short_timeout);
      if (result.status != 0) return ADD_FAILURE() << step[0] << " ...: " << result.output, false;
    }
    far_end_.emplace();
    if (!far_end_->start("/run/netns/" + peer_ns_, plan))
      return ADD_FAILURE() << "far end: " << far_end_->error, false;
    far_peer_ = Process::spawn(
        {"ip", "netns", "exec", peer_ns_, tool_path("stream-peer"), "--listen", streams_path(),
         "--log", peer_log(), "--mode", "forward", std::to_string(far_end_->port())},
        {.output_path = dir() + "/far-peer.log"});
    if (!far_peer_ ||
        !wait_until(Millis{5000}, [&] { return std::filesystem::exists(streams_path()); }))
      return ADD_FAILURE() << "forwarding stream peer did not listen", false;
    return true;
  }

  std::uint64_t daemon_rss_kib() { return memory_of(daemon()->pid()).rss / kib; }

  std::optional<FarEnd> far_end_;
  std::optional<Process> far_peer_;
  std::string peer_ns_;
};

// ---- what reaches the stream peer ----

TEST_F(RelayGuestTest, CurlGetsThePeersPageAndThePeerSeesTheNameBehindTheAddress) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_stream_peer({"http"}));
  RunResult result = run_in_guest("curl -sS --max-time 20 http://example.com/", Millis{30000});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("<title>tarnel stream peer</title>"), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find("<p>host: example.com</p>"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("<p>Host header: example.com</p>"), std::string::npos)
      << result.output;
  // The name behind the next address, as the DNS server keeps it: lower case.
  result = run_in_guest("curl -sS --max-time 20 http://Second.Example.NET:8080/", Millis{30000});
  EXPECT_EQ(result.status, 0) << result.output;
  auto headers = header_lines(read_text(peer_log()));
  ASSERT_EQ(headers.size(), 2u) << read_text(peer_log());
  EXPECT_TRUE(is_header(headers[0], "10.212.0.1", "\"example.com\"", 80)) << headers[0];
  EXPECT_TRUE(is_header(headers[1], "10.212.0.2", "\"second.example.net\"", 8080)) << headers[1];
}

TEST_F(RelayGuestTest, AnAddressNoDnsAnswerGaveHasANullHost) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_stream_peer({"echo"}));
  struct Case {
    const char* dst;
    int port;
  };
  // Outside every pool; inside the fake pool but never given out; the gateway itself.
  const Case cases[] = {{"198.51.100.7", 8080}, {"10.212.0.77", 443}, {"10.211.0.1", 22}};
  for (const Case& c : cases) {
    guest_ok("guest-tcp", std::string("echo ") + c.dst + " " + std::to_string(c.port) + " 1000");
  }
  auto headers = header_lines(read_text(peer_log()));
  ASSERT_EQ(headers.size(), std::size(cases)) << read_text(peer_log());
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(is_header(headers[i], cases[i].dst, "null", cases[i].port)) << headers[i];
}

TEST_F(RelayGuestTest, APortZeroConnectionIsNotCarried) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_stream_peer({"echo"}));
  RunResult probe = run_in_guest(helper_path("relay-client") + " --deadline 4 reset 198.51.100.7 0",
                                 short_timeout);
  std::string outcome = probe.output.substr(0, probe.output.find('\n'));
  EXPECT_TRUE(outcome == "timeout" || outcome == "reset" || outcome == "refused")
      << "a SYN to port 0 must get nothing or a reset, got: " << probe.output;
  std::printf("a connection to port 0 ends in: %s\n", outcome.c_str());
  // A carried connection afterwards shows that the peer log would have had the first one.
  guest_ok("guest-tcp", "echo 198.51.100.7 1 1000");
  auto headers = header_lines(read_text(peer_log()));
  ASSERT_EQ(headers.size(), 1u) << "port 0 reached the peer:\n" << read_text(peer_log());
  EXPECT_TRUE(is_header(headers[0], "198.51.100.7", "null", 1)) << headers[0];
}

struct RefusalCase {
  const char* mode;
  bool logs_header;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.mode; }

class PeerRefusalTest : public RelayGuestTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PeerRefusalTest, GuestGetsAReset) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_stream_peer({GetParam().mode}));
  RunResult result = run_in_guest(
      helper_path("relay-client") + " --deadline 10 reset 10.212.0.9 443", short_timeout);
  EXPECT_EQ(result.output, "reset\n")
      << "the guest must see ECONNRESET when the peer " << GetParam().mode << "s";
  if (GetParam().logs_header) {
    EXPECT_TRUE(wait_for_text(peer_log(), "\"port\":443", Millis{5000})) << read_text(peer_log());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PeerRefusalTest,
                         ::testing::Values(RefusalCase{"refuse", false},
                                           RefusalCase{"close-before-ack", true}),
                         [](const auto& refusal) {
                           std::string name = refusal.param.mode;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// ---- bulk and half-close, on a clean link and on one that drops and reorders 1% ----

struct Link {
  const char* name;
  Impairment impairment;
};

void PrintTo(const Link& link, std::ostream* out) { *out << link.name; }

class RelayLinkTest : public RelayGuestTest, public ::testing::WithParamInterface<Link> {};

TEST_P(RelayLinkTest, GuestToPeerArrivesWhole) {
  ASSERT_TRUE(start_daemon(GetParam().impairment));
  ASSERT_TRUE(start_stream_peer({"sink", "--digest"}));
  std::string output = guest_ok("relay-client", "send 10.212.0.3 9 " + std::to_string(bulk_bytes));
  std::string expected =
      " bytes=" + std::to_string(bulk_bytes) + " sha256=" + pattern_sha256(bulk_bytes);
  EXPECT_TRUE(wait_for_text(peer_log(), expected, Millis{10000}))
      << "the peer's digest differs from what the guest sent:\n"
      << read_text(peer_log());
}

TEST_P(RelayLinkTest, PeerToGuestArrivesWhole) {
  ASSERT_TRUE(start_daemon(GetParam().impairment));
  ASSERT_TRUE(start_stream_peer({"source", std::to_string(bulk_bytes)}));
  guest_ok("relay-client", "--mod251 recv 10.212.0.3 19 " + std::to_string(bulk_bytes));
}

TEST_P(RelayLinkTest, BothWaysAtOnceArriveWhole) {
  ASSERT_TRUE(start_daemon(GetParam().impairment));
  ASSERT_TRUE(start_stream_peer({"echo"}));
  guest_ok("guest-tcp", "echo 10.212.0.3 7 " + std::to_string(bulk_bytes));
}

TEST_P(RelayLinkTest, GuestsHalfCloseReachesThePeerWhileThePeersBytesStillArrive) {
  ASSERT_TRUE(start_daemon(GetParam().impairment));
  ASSERT_TRUE(start_stream_peer({"echo"}));
  // The echo half-closes only after its end of stream, so the guest's end proves the guest's
  // half-close got through; bytes after our shutdown prove the other way stayed open.
  std::string output = guest_ok("relay-client", "echo 10.212.0.4 7 " + std::to_string(16 * mib));
  EXPECT_GT(number_after(output, "after_shutdown="), 0u)
      << "no echoed byte arrived after the guest's shutdown: " << output;
}

TEST_P(RelayLinkTest, PeersHalfCloseReachesTheGuestWhileTheGuestCanStillSend) {
  ASSERT_TRUE(start_daemon(GetParam().impairment));
  const std::uint64_t down = 4 * mib;
  const std::uint64_t up = 2 * mib;
  ASSERT_TRUE(start_far_end({.send_len = down, .shut_after_send = true, .read_from_start = true}));
  // The guest sends only after it has read the peer's end.
  guest_ok("relay-client", "recv 10.212.0.5 80 " + std::to_string(down) + " " + std::to_string(up));
  ASSERT_TRUE(far_end_->join(Millis{30000})) << far_end_->error;
  EXPECT_EQ(far_end_->received(), up);
  EXPECT_EQ(far_end_->received_sha, pattern_sha256(up));
}

INSTANTIATE_TEST_SUITE_P(Links, RelayLinkTest,
                         ::testing::Values(Link{"Clean", {}},
                                           Link{"DropAndReorder", {1.0, 1.0, 11}}),
                         [](const auto& link) { return std::string(link.param.name); });

TEST_F(RelayGuestTest, FiveHundredConnectionsAtOnceEachArriveWhole) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_stream_peer({"echo"}));
  std::string output = guest_ok("guest-tcp", "many 198.51.100.9 7 500 100000");
  EXPECT_NE(output.find("flows=500"), std::string::npos) << output;
  EXPECT_EQ(header_lines(read_text(peer_log())).size(), 500u);
}

// After the peer's end the guest goes on sending toward a peer that reads slowly, so its FIN
// comes while the daemon still holds its bytes: the connection must not end before they are out.
TEST_F(RelayGuestTest, BytesTheGuestSendsAfterThePeersEndReachASlowPeerWhole) {
  ASSERT_TRUE(start_daemon());
  const std::uint64_t up = 4 * mib;
  ASSERT_TRUE(start_far_end(
      {.send_len = 1000, .shut_after_send = true, .read_from_start = true, .read_pause_ms = 5}));
  guest_ok("relay-client", "recv 10.212.0.5 80 1000 " + std::to_string(up));
  ASSERT_TRUE(far_end_->join(Millis{60000})) << far_end_->error;
  EXPECT_EQ(far_end_->received(), up) << "guest bytes were lost when its FIN came while the daemon "
                                         "still held bytes for a slow peer";
  EXPECT_EQ(far_end_->received_sha, pattern_sha256(up));
}

TEST_F(RelayGuestTest, AGuestResetReachesThePeerAsAnEndOfStreamAfterTheGuestsBytes) {
  ASSERT_TRUE(start_daemon());
  // guest-tcp's reset mode sends 1,000 bytes of the pattern, waits for 1,000 bytes of the
  // pattern back, and resets the connection without closing its side first. It resets as soon
  // as the 1,000 bytes are in, so the far end answers only once it has the guest's bytes.
  ASSERT_TRUE(start_far_end({.send_len = 1000,
                             .shut_after_send = false,
                             .read_from_start = true,
                             .send_after_received = 1000}));
  guest_ok("guest-tcp", "reset 10.212.0.8 80");
  ASSERT_TRUE(far_end_->join(Millis{30000}))
      << "the far end saw no end of stream after the guest's reset: " << far_end_->error;
  EXPECT_EQ(far_end_->received(), 1000u);
  EXPECT_EQ(far_end_->received_sha, pattern_sha256(1000));
}

// ---- back-pressure ----

TEST_F(RelayGuestTest, APeerThatStopsReadingHoldsTheGuestBack) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_far_end({.send_len = 0, .shut_after_send = false, .read_from_start = false}));
  const std::string log = dir() + "/client.log";
  auto client = guest_async(
      "--report-stall --sndbuf 32768 send 10.212.0.6 80 " + std::to_string(bulk_bytes), log);
  ASSERT_TRUE(client);
  ASSERT_TRUE(wait_for_text(log, "stalled sent=", Millis{60000}))
      << "the guest's sends never stalled: " << read_text(log);
  std::uint64_t pushed = number_after(read_text(log), "stalled sent=");
  // Guest socket 64 KiB, daemon receive buffer 256 KiB, 64 chunks of 64 KiB on the to-stream
  // channel, one chunk in the writer, the Unix stream and the forwarding peer's small buffers.
  const std::uint64_t limit = 6 * mib + mib / 2;
  EXPECT_LT(pushed, limit) << "the guest pushed " << pushed
                           << " bytes into a peer that reads nothing";
  if (daemon_rss_counts) {
    EXPECT_LT(daemon_rss_kib(), daemon_rss_limit_kib);
  }
  std::printf("guest held back after %llu bytes; daemon VmRSS %llu KiB\n",
              static_cast<unsigned long long>(pushed),
              static_cast<unsigned long long>(daemon_rss_kib()));
  far_end_->allow_reading();
  auto status = client->wait_for(client_timeout);
  EXPECT_EQ(status, std::optional<int>(0)) << read_text(log);
  ASSERT_TRUE(far_end_->join(Millis{30000})) << far_end_->error;
  EXPECT_EQ(far_end_->received(), bulk_bytes);
  EXPECT_EQ(far_end_->received_sha, pattern_sha256(bulk_bytes));
}

TEST_F(RelayGuestTest, AGuestThatStopsReadingHoldsThePeerBackWithinTheBudget) {
  ASSERT_TRUE(start_daemon());
  const std::uint64_t total = 32 * mib;
  ASSERT_TRUE(start_far_end({.send_len = total, .shut_after_send = true, .read_from_start = true}));
  const std::string log = dir() + "/client.log";
  const std::string go = dir() + "/go";
  auto client = guest_async(
      "--rcvbuf 32768 --hold " + go + " recv 10.212.0.7 80 " + std::to_string(total), log);
  ASSERT_TRUE(client);
  // Stalled: the far end's count has not moved for a second.
  std::uint64_t last = 0;
  int still = 0;
  for (int step = 0; step < 600 && still < 10; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint64_t now = far_end_->written();
    still = now == last && now > 0 ? still + 1 : 0;
    last = now;
  }
  ASSERT_EQ(still, 10) << "the far end's writes never stalled (" << last << " bytes)";
  // The budget, the daemon's send buffer of 256 KiB, the guest's 64 KiB, one chunk waiting for
  // permits, the Unix stream and the forwarding peer's small buffers.
  const std::uint64_t limit = budget + 2 * mib;
  EXPECT_LT(last, limit) << "the peer wrote " << last << " bytes toward a guest that reads nothing";
  if (daemon_rss_counts) {
    EXPECT_LT(daemon_rss_kib(), daemon_rss_limit_kib);
  }
  std::printf("peer held back after %llu bytes; daemon VmRSS %llu KiB\n",
              static_cast<unsigned long long>(last),
              static_cast<unsigned long long>(daemon_rss_kib()));
  std::ofstream(go) << "go\n";
  auto status = client->wait_for(client_timeout);
  EXPECT_EQ(status, std::optional<int>(0)) << read_text(log);
  ASSERT_TRUE(far_end_->join(Millis{30000})) << far_end_->error;
  EXPECT_EQ(far_end_->written(), total);
}

}  // namespace
}  // namespace tarnel::guest
