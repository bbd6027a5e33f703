// What the daemon does when one of its ends goes away mid-traffic, with a Linux guest in a
// network namespace of the test's own: the stream peer killed while 50 connections move bytes
// through it, the frames client (tap-bridge) killed while the daemon has frames for it, standard
// input closed mid-traffic, and a link that drops and reorders 5% of the frames under 100
// connections at once.
//
// The guest side is fault-client, which reports how each connection ended, or guest-tcp. A
// second stream peer beside a killed one is a peer started on the streams path after the first
// one's socket file was moved aside: the first keeps its listener (bound to the moved file), the
// daemon's new connections reach the second.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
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
constexpr Millis ready_timeout{60000};
constexpr Millis stop_grace{2000};
constexpr Millis exit_bound{5000};
// A sanitized daemon moves bytes several times slower: shorter transfers on the lossy link.
#ifdef TARNEL_SANITIZED_DAEMON
constexpr std::uint64_t lossy_bytes = 1 * mib;
#else
constexpr std::uint64_t lossy_bytes = 4 * mib;
#endif

// One "flow I sent=S received=R end=E" line of fault-client.
struct FlowEnd {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  bool eof = false;
  std::string end;
};

std::vector<FlowEnd> flow_ends(const std::string& log) {
  std::vector<FlowEnd> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flow ", 0) != 0) continue;
    FlowEnd flow;
    std::istringstream fields(line.substr(line.find(' ', 5) + 1));
    for (std::string field; fields >> field;) {
      auto eq = field.find('=');
      std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "sent") flow.sent = std::stoull(value);
      if (key == "received") flow.received = std::stoull(value);
      if (key == "eof") flow.eof = value == "1";
      if (key == "end") flow.end = value;
    }
    out.push_back(flow);
  }
  return out;
}

std::string count_ends(const std::vector<FlowEnd>& flows) {
  std::map<std::string, int> counts;
  for (const auto& f : flows) ++counts[f.end.substr(0, f.end.find_first_of("@:"))];
  std::string out;
  for (const auto& [end, n] : counts) out += end + "=" + std::to_string(n) + " ";
  return out;
}

class FaultGuestTest : public GuestTest {
 protected:
  void SetUp() override {
    GuestTest::SetUp();
    if (require_daemon()) require_tool("stream-peer");
  }

  // A stream peer on `path`, logging to `log`; the process is the peer itself (its pid).
  Process* spawn_peer(const std::string& path, const std::vector<std::string>& mode,
                      const std::string& log) {
    std::vector<std::string> argv = {
        tool_path("stream-peer"), "--listen", path, "--log", log, "--mode"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    return start_peer(argv, path, log + ".out");
  }
};

std::string fault_client(const std::string& arguments) {
  return helper_path("fault-client") + " " + arguments;
}

// ---- the stream peer dies ----

TEST_F(FaultGuestTest, AKilledStreamPeersConnectionsEndAndTheRestStayWhole) {
  ASSERT_TRUE(start_daemon());
  const std::string first_path = streams_path();
  Process* first = spawn_peer(first_path, {"echo"}, dir() + "/peer-a.log");
  ASSERT_TRUE(first);

  // Connections that finished before the peer died.
  RunResult finished = run_in_guest(fault_client("echo 10.212.0.1 7 10 200000"), client_timeout);
  EXPECT_NE(finished.output.find("summary done=10 "), std::string::npos) << finished.output;

  // 50 connections too long to finish, all moving bytes when the peer dies.
  const std::string doomed_log = dir() + "/doomed.log";
  Process* doomed =
      start_in_guest(fault_client("--deadline 100 --ready 65536 echo 198.51.100.20 7 50 " +
                                  std::to_string(1024 * mib)),
                     doomed_log);
  ASSERT_TRUE(doomed);
  ASSERT_TRUE(wait_for_text(doomed_log, "ready\n", ready_timeout)) << read_text(doomed_log);

  // A second peer on the streams path, and connections through it that outlive the first.
  ASSERT_EQ(::rename(first_path.c_str(), (dir() + "/streams-a").c_str()), 0);
  Process* second = spawn_peer(streams_path(), {"echo"}, dir() + "/peer-b.log");
  ASSERT_TRUE(second);
  const std::string survivor_log = dir() + "/survivors.log";
  Process* survivors =
      start_in_guest(fault_client("--deadline 100 --ready 65536 echo 198.51.100.21 7 10 " +
                                  std::to_string(64 * mib)),
                     survivor_log);
  ASSERT_TRUE(survivors);
  ASSERT_TRUE(wait_for_text(survivor_log, "ready\n", ready_timeout)) << read_text(survivor_log);

  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  EXPECT_TRUE(first->wait_for(Millis{5000}));
  auto killed_at = Clock::now();

  EXPECT_TRUE(doomed->wait_for(client_timeout));
  std::chrono::duration<double> ended_in = Clock::now() - killed_at;
  auto ends = flow_ends(read_text(doomed_log));
  ASSERT_EQ(ends.size(), 50u) << read_text(doomed_log);
  for (const auto& flow : ends) {
    // The stream's end reaches the guest as a FIN after the bytes delivered so far (every one
    // checked where it arrived), or the connection is reset; it neither hangs nor corrupts.
    EXPECT_TRUE(flow.end == "fin" || flow.end == "reset")
        << "a connection to the dead peer ended in " << flow.end << " after " << flow.received
        << " of " << flow.sent << " bytes";
  }
  long saw_fin = std::count_if(ends.begin(), ends.end(), [](const FlowEnd& f) { return f.eof; });
  std::printf(
      "connections to the killed peer: %s(%ld of them after the peer's FIN; all ended %.2f s "
      "after the kill)\n",
      count_ends(ends).c_str(), saw_fin, ended_in.count());

  EXPECT_TRUE(survivors->wait_for(client_timeout));
  EXPECT_NE(read_text(survivor_log).find("summary done=10 "), std::string::npos)
      << read_text(survivor_log);

  // The daemon lives on: a new connection to a new peer.
  ASSERT_TRUE(daemon()->running());
  second->stop(stop_grace);
  ASSERT_TRUE(spawn_peer(streams_path(), {"echo"}, dir() + "/peer-c.log"));
  RunResult after = run_in_guest(fault_client("echo 198.51.100.22 7 4 1000000"), client_timeout);
  EXPECT_NE(after.output.find("summary done=4 "), std::string::npos) << after.output;
}

// ---- the frames client dies ----

// Bytes the daemon has written toward the frames client that the client has not read yet: the
// receive queue of the bridge's end of the frames connection, as `ss` in the guest namespace
// shows it (the accepted end on the daemon's side carries no path to find it by).
std::uint64_t bridge_receive_queue(const std::string& ns, pid_t bridge_pid) {
  RunResult result =
      run_command({"ip", "netns", "exec", ns, "ss", "-xnpH", "state", "established"}, Millis{5000});
  std::istringstream in(result.output);
  std::uint64_t most = 0;
  const std::string owner = "pid=" + std::to_string(bridge_pid) + ",";
  for (std::string line; std::getline(in, line);) {
    if (line.find(owner) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string netid, recv_q;
    fields >> netid >> recv_q;
    most = std::max<std::uint64_t>(most, std::strtoull(recv_q.c_str(), nullptr, 10));
  }
  return most;
}

TEST_F(FaultGuestTest, AFramesClientKilledWhileFramesWaitForItEndsTheDaemonWithStatusOne) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(spawn_peer(streams_path(), {"echo"}, dir() + "/peer.log"));
  const std::string log = dir() + "/client.log";
  // Enough connections that their windows together outgrow the frames connection's buffers.
  ASSERT_TRUE(start_in_guest(fault_client("--deadline 60 --ready " + std::to_string(mib) +
                                          " echo 198.51.100.40 7 32 " + std::to_string(1024 * mib)),
                             log));
  ASSERT_TRUE(wait_for_text(log, "ready\n", ready_timeout)) << read_text(log);

  // A stopped bridge reads nothing, so the daemon's frames pile up on the connection until its
  // buffers are full and the daemon's flush waits; only then does the bridge die. A daemon whose
  // flush does not wait may have nothing queued when the bridge dies, and may then end with 0.
  ASSERT_EQ(::kill(bridge()->pid(), SIGSTOP), 0);
  std::uint64_t queued = 0;
  int unchanged = 0;
  for (int step = 0; step < 200 && unchanged < 10; ++step) {
    std::this_thread::sleep_for(Millis{50});
    std::uint64_t now = bridge_receive_queue(ns(), bridge()->pid());
    unchanged = now == queued && now > 0 ? unchanged + 1 : 0;
    queued = now;
  }
  ASSERT_EQ(unchanged, 10) << "the frames for the stopped bridge never stopped growing";
  std::printf("frames waiting for the stopped bridge: %llu bytes\n",
              static_cast<unsigned long long>(queued));
  ASSERT_EQ(::kill(bridge()->pid(), SIGKILL), 0);
  auto status = daemon()->wait_for(exit_bound);
  ASSERT_TRUE(status) << "the daemon did not end after its frames client died";
  EXPECT_EQ(*status, 1) << read_text(daemon_log());
  std::string diagnostic = read_text(daemon_log());
  EXPECT_TRUE(diagnostic == "tarnel-net: Broken pipe (os error 32)\n" ||
              diagnostic == "tarnel-net: Connection reset by peer (os error 104)\n")
      << "diagnostic: " << diagnostic;
}

// ---- standard input ends ----

TEST_F(FaultGuestTest, StandardInputClosedMidTrafficStopsTheDaemonWithStatusZero) {
  ASSERT_TRUE(start_daemon());
  ASSERT_TRUE(spawn_peer(streams_path(), {"echo"}, dir() + "/peer.log"));
  const std::string log = dir() + "/client.log";
  ASSERT_TRUE(start_in_guest(fault_client("--deadline 60 --ready " + std::to_string(4 * mib) +
                                          " echo 198.51.100.50 7 20 " + std::to_string(1024 * mib)),
                             log));
  ASSERT_TRUE(wait_for_text(log, "ready\n", ready_timeout)) << read_text(log);
  auto closed_at = Clock::now();
  daemon()->close_stdin();
  auto status = daemon()->wait_for(exit_bound);
  auto ms = std::chrono::duration_cast<Millis>(Clock::now() - closed_at).count();
  ASSERT_TRUE(status) << "the daemon still ran " << exit_bound.count()
                      << " ms after its stdin closed";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read_text(daemon_log()), "") << "a normal stop prints nothing";
  std::printf("the daemon exited %lld ms after its standard input closed\n",
              static_cast<long long>(ms));
}

// ---- a bad link ----

TEST_F(FaultGuestTest, HundredEchoConnectionsOverALinkDroppingAndReorderingFivePercentStayWhole) {
  ASSERT_TRUE(start_daemon({.drop_percent = 5, .reorder_percent = 5, .seed = 23}));
  ASSERT_TRUE(start_stream_peer({"echo"}));
  auto start = Clock::now();
  RunResult result =
      run_in_guest(helper_path("guest-tcp") + " --deadline 270 many 198.51.100.60 7 100 " +
                       std::to_string(lossy_bytes),
                   Millis{280000});
  std::chrono::duration<double> seconds = Clock::now() - start;
  EXPECT_EQ(result.output, "ok flows=100\n");
  std::printf("100 x %llu MiB echoed over a 5%% drop, 5%% reorder link in %.1f s\n",
              static_cast<unsigned long long>(lossy_bytes / mib), seconds.count());
}

}  // namespace
}  // namespace tarnel::guest
