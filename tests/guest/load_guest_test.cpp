// The daemon under load from a Linux guest in a network namespace of the test's own: a flood of
// 20,000 connections that the stream peer never takes, both sides of many connections refusing
// to read, and 1,000 connections moving a mebibyte each way at once. Each test prints the
// daemon's resident memory (VmRSS now, VmHWM its peak, from /proc/<pid>/status) and bounds it.
//
// Every connection costs the daemon two socket buffers of 256 KiB from its SYN on; the bounds
// below are built from that and from the other per-connection holdings (the to-stream channel,
// the stream bytes under the budget), so a leak or a holding that is not bounded shows.
//
// A sampler watches the daemon's VmRSS during the flood and ends the daemon (its own child, by
// pid) should it pass a guard far above every bound, so a fault cannot exhaust the machine.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest_fixture.hpp"

namespace tarnel::guest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Millis client_timeout{120000};

// What one connection may hold in the daemon: its two socket buffers, the stream bytes under the
// budget, a chunk the relay waits to report, and the to-stream channel's 64 slots, each of at
// most 64 KiB, with one more chunk in the writer's hands.
constexpr std::uint64_t socket_buffers = 2 * 256 * kib;
constexpr std::uint64_t budget = mib;
constexpr std::uint64_t chunk = 64 * kib;
constexpr std::uint64_t channel = 64 * chunk;
constexpr std::uint64_t per_connection_bound = socket_buffers + budget + chunk + channel + chunk;
// Code, stack, the runtime and the allocator's own: what an idle daemon's VmRSS leaves room for.
constexpr std::uint64_t base_allowance = 64 * mib;
constexpr std::uint64_t rss_guard = 6 * 1024 * mib;

std::string in_mib(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB",
                static_cast<double>(bytes) / static_cast<double>(mib));
  return text;
}

// Samples a process's VmRSS every 50 ms on a thread of its own; ends the process (SIGKILL to
// its pid) if it passes the guard.
class RssGuard {
 public:
  RssGuard(pid_t pid, std::uint64_t guard) : thread_([this, pid, guard] { run(pid, guard); }) {}
  ~RssGuard() {
    stop_ = true;
    thread_.join();
  }
  bool tripped() const { return tripped_; }

 private:
  void run(pid_t pid, std::uint64_t guard) {
    for (long step = 0; step < 20 * 60 * 10 && !stop_; ++step) {
      if (memory_of(pid).rss > guard) {
        tripped_ = true;
        ::kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(Millis{50});
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<bool> tripped_{false};
  std::thread thread_;
};

class LoadGuestTest : public GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    require_daemon();
  }

  void TearDown() override {
    if (!dir().empty()) std::ofstream(release_path()) << "go\n";
    GuestTest::TearDown();
  }

  // fault-client in the guest, holding what it opened until release_path() exists.
  Process* start_holding_client(const std::string& arguments, const std::string& log) {
    return start_in_guest(
        helper_path("fault-client") + " --deadline 100 --hold " + release_path() + " " + arguments,
        log);
  }

  std::string release_path() const { return dir() + "/release"; }

  Memory daemon_memory() { return memory_of(daemon()->pid()); }
};

// ---- a flood of connections nobody takes ----

// How long a DNS answer and the answer to a new connection's SYN take, in ms (-1: none came).
struct Responsiveness {
  long long dns_ms = -1;
  long long connect_ms = -1;
};

class FloodTest : public LoadGuestTest {
 protected:
  Responsiveness probe(int n) {
    Responsiveness took;
    auto start = Clock::now();
    RunResult dns = run_in_guest(
        "dig +tries=1 +time=10 +short @10.211.0.1 probe-" + std::to_string(n) + ".example",
        Millis{20000});
    if (dns.output.rfind("10.212.0.", 0) == 0)
      took.dns_ms = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
    RunResult connect = run_in_guest(
        helper_path("fault-client") + " connect 198.51.100.251 " + std::to_string(8000 + n),
        Millis{30000});
    // The peer takes no stream, so the daemon resets a connection once its relay has failed; a
    // SYN-ACK lost in the guest's flooded queues leaves the reset as the SYN's first answer.
    std::string answer = connect.output.substr(0, connect.output.find(' '));
    if (answer == "connected" || answer == "refused")
      took.connect_ms = static_cast<long long>(number_after(connect.output, " ms="));
    std::printf("  DNS answered in %lld ms, a new connection %s in %lld ms\n", took.dns_ms,
                answer.c_str(), took.connect_ms);
    return took;
  }

  void expect_responsive(const Responsiveness& took) {
    // Generous: both take a few ms on an idle daemon; the bound only catches a daemon that the
    // flood has stopped from answering.
    EXPECT_GE(took.dns_ms, 0) << "no DNS answer";
    EXPECT_LT(took.dns_ms, 5000);
    EXPECT_GE(took.connect_ms, 0) << "no answer to the SYN";
    EXPECT_LT(took.connect_ms, 5000);
  }
};

TEST_F(FloodTest, TwentyThousandConnectionsThePeerNeverTakesLeaveTheDaemonResponsive) {
  ASSERT_TRUE(start_daemon());
  // The peer's backlog holds 64 streams that never get their ack; every further connect of the
  // daemon's finds the backlog full, fails, and resets its guest connection.
  constexpr std::uint64_t backlog = 64;
  ASSERT_TRUE(start_fault_peer({"backlog", std::to_string(backlog)}));
  // Four source addresses: the gateway keeps the hardware addresses of eight guests and sends
  // one ARP request a second, so a guest that spreads over more addresses than that waits on
  // ARP rather than on the connections (see the top of src/netstack/neighbour.hpp).
  RunResult added = run_in_guest(
      "for i in 3 4 5; do ip addr add 10.211.0.$i/24 dev tap0 || exit 1; done", Millis{30000});
  ASSERT_EQ(added.status, 0) << added.output;
  Memory idle = daemon_memory();

  RssGuard guard(daemon()->pid(), rss_guard);
  // Two guest processes of 10,000 connections each: one process may hold no more descriptors.
  const std::string logs[2] = {dir() + "/flood-1.log", dir() + "/flood-2.log"};
  const char* sources[2] = {"2 3", "4 5"};
  Process* floods[2] = {};
  for (int k = 0; k < 2; ++k) {
    floods[k] = start_holding_client(std::string("flood 443 10000 ") + sources[k], logs[k]);
    ASSERT_TRUE(floods[k]);
  }
  for (const auto& log : logs)
    ASSERT_TRUE(wait_for_text(log, "opened\n", Millis{60000})) << read_text(log);
  std::printf("while the guest's SYNs still come:\n");
  expect_responsive(probe(1));
  std::uint64_t opened = 0;
  for (const auto& log : logs) {
    ASSERT_TRUE(wait_for_text(log, "flood opened=", Millis{60000})) << read_text(log);
    std::printf("%s", read_text(log).c_str());
    opened += number_after(read_text(log), "flood opened=");
  }
  EXPECT_EQ(opened, 20000u);
  std::printf("while the guest holds what the flood left open:\n");
  expect_responsive(probe(2));
  ASSERT_FALSE(guard.tripped()) << "the daemon passed " << in_mib(rss_guard) << " and was ended";
  ASSERT_TRUE(daemon()->running());
  Memory held = daemon_memory();
  std::printf("daemon memory: idle VmRSS %s; flood held VmRSS %s, VmHWM %s\n",
              in_mib(idle.rss).c_str(), in_mib(held.rss).c_str(), in_mib(held.hwm).c_str());

  // The streams waiting in the backlog, each holding its socket buffers, and what one pass can
  // open before the relays' failures come back: at most the 256 frames a pass takes, twice.
  const std::uint64_t bound = base_allowance + (backlog + 2 + 2 * 256) * socket_buffers;
  if (daemon_rss_counts) {
    EXPECT_LT(held.hwm, bound) << "VmHWM passed " << in_mib(bound);
  }
  std::ofstream(release_path()) << "go\n";
  for (Process* flood : floods) EXPECT_TRUE(flood->wait_for(Millis{30000}));
  EXPECT_TRUE(daemon()->running());
}

// ---- neither side reads ----

TEST_F(LoadGuestTest, ConnectionsWhoseEndsBothStopReadingHoldBoundedMemoryEach) {
  ASSERT_TRUE(start_daemon());
  constexpr std::uint64_t connections = 40;
  constexpr std::uint64_t each = 64 * mib;
  ASSERT_TRUE(start_fault_peer({"stall", std::to_string(each)}));
  Memory idle = daemon_memory();

  const std::string log = dir() + "/push.log";
  ASSERT_TRUE(start_holding_client(
      "push 198.51.100.80 80 " + std::to_string(connections) + " " + std::to_string(each), log));
  ASSERT_TRUE(wait_for_text(log, "stalled sent=", Millis{60000})) << read_text(log);
  // The peer's writes have stopped too: its count has not moved for a second.
  std::string last = read_text(peer_log());
  int still = 0;
  for (int step = 0; step < 300 && still < 10; ++step) {
    std::this_thread::sleep_for(Millis{100});
    std::string now = read_text(peer_log());
    still = now == last ? still + 1 : 0;
    last = now;
  }
  ASSERT_EQ(still, 10) << "the peer's writes never stopped";
  std::string peer_line = last.substr(last.rfind("streams="));
  ASSERT_EQ(number_after(peer_line, "streams="), connections) << peer_line;

  Memory held = daemon_memory();
  std::uint64_t pushed = number_after(read_text(log), "stalled sent=");
  std::uint64_t written = number_after(peer_line, "written=");
  std::uint64_t per_connection = held.rss > idle.rss ? (held.rss - idle.rss) / connections : 0;
  std::printf("%llu connections, neither end reading: guest pushed %s, peer wrote %s\n",
              static_cast<unsigned long long>(connections), in_mib(pushed).c_str(),
              in_mib(written).c_str());
  std::printf("daemon VmRSS idle %s, held %s (VmHWM %s): %s per connection, bound %s\n",
              in_mib(idle.rss).c_str(), in_mib(held.rss).c_str(), in_mib(held.hwm).c_str(),
              in_mib(per_connection).c_str(), in_mib(per_connection_bound).c_str());
  if (daemon_rss_counts) {
    EXPECT_LT(per_connection, per_connection_bound);
  }
  // Toward the guest the budget holds the peer back: what it wrote per stream is the budget,
  // the daemon's send buffer, the guest's unread receive buffer and the Unix stream's buffers.
  EXPECT_LT(written / connections, budget + socket_buffers / 2 + 4 * mib)
      << "the peer wrote " << in_mib(written / connections) << " per stream";
}

// ---- many connections at once ----

TEST_F(LoadGuestTest, AThousandConnectionsEachMovingAMebibyteBothWaysArriveWhole) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(start_stream_peer({"echo"}));
  // The guest's windows of 1,000 connections at once come faster than tap-bridge takes them off
  // the TAP, which drops what overflows its queue; a long queue keeps those drops few, and the
  // count is printed, since every connection that loses segments must recover from them in time.
  RunResult queue = run_in_guest("ip link set tap0 txqueuelen 20000", Millis{10000});
  ASSERT_EQ(queue.status, 0) << queue.output;
  auto start = Clock::now();
  RunResult result = run_in_guest(
      helper_path("guest-tcp") + " --deadline 110 many 198.51.100.90 7 1000 " + std::to_string(mib),
      client_timeout);
  std::chrono::duration<double> seconds = Clock::now() - start;
  EXPECT_EQ(result.output, "ok flows=1000\n");
  RunResult stats = run_in_guest("cat /sys/class/net/tap0/statistics/tx_dropped", Millis{10000});
  std::printf("frames the guest's TAP dropped: %s", stats.output.c_str());
  Memory memory = daemon_memory();
  std::printf("1,000 x 1 MiB echoed in %.1f s; daemon VmRSS %s, VmHWM %s\n", seconds.count(),
              in_mib(memory.rss).c_str(), in_mib(memory.hwm).c_str());
  if (daemon_rss_counts) {
    // Every connection at once with its socket buffers, and echo bytes in flight.
    EXPECT_LT(memory.hwm, base_allowance + 1000 * (socket_buffers + 256 * kib));
  }
}

}  // namespace
}  // namespace tarnel::guest
