#pragma once
// The guest-test fixture: a real Linux kernel as the guest, in a network namespace of the test's
// own whose only link is a TAP device. The other end of the TAP is either the daemon (through
// tap-bridge, its frames client) or the stack server (our stack straight on the TAP).
//
// The namespace has no route to the host's network: every frame the guest sends ends at the TAP,
// and every process the fixture starts is ended by its pid at teardown, also when a test fails.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "guest/subprocess.hpp"

namespace tarnel::guest {

inline constexpr const char* guest_addr = "10.211.0.2";
inline constexpr const char* gateway_addr = "10.211.0.1";
inline constexpr const char* gateway_mac = "02:74:61:72:6e:01";

inline constexpr std::uint64_t kib = 1024;
inline constexpr std::uint64_t mib = 1024 * kib;

// A sanitized daemon keeps shadow memory and a quarantine: its resident size says nothing then.
#ifdef TARNEL_SANITIZED_DAEMON
inline constexpr bool daemon_rss_counts = false;
#else
inline constexpr bool daemon_rss_counts = true;
#endif

// A seeded impaired link: percentages of frames dropped or held back behind the next one.
struct Impairment {
  double drop_percent = 0;
  double reorder_percent = 0;
  std::uint64_t seed = 1;

  std::vector<std::string> arguments() const;
};

// A helper program of the guest tests (built beside them), by name: "guest-probe", ...
std::string helper_path(const std::string& name);
// A program of tools/ by name: "tap-bridge" or "stream-peer".
std::string tool_path(const std::string& name);

// Checks `done()` every 10 ms until it holds or `timeout` has passed; returns its last answer.
template <typename Done>
bool wait_until(Millis timeout, Done done) {
  constexpr Millis step{10};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (long k = 0; k < timeout / step + 1; ++k) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(step);
  }
  return done();
}

std::string read_text(const std::string& path);
// The number right after the first `key` in `text` ("VmRSS:", "sent="), or 0 without one.
std::uint64_t number_after(const std::string& text, const std::string& key);
// The lines of `text` that are not empty.
std::vector<std::string> lines(const std::string& text);
// The header lines in a stream peer's log: the lines that open with "{".
std::vector<std::string> header_lines(const std::string& log);
// The SHA-256 (hex) of the first `len` bytes of the guest tests' pattern (pattern.hpp).
std::string pattern_sha256(std::uint64_t len);

// A process's resident memory now (VmRSS) and at its peak (VmHWM), in bytes.
struct Memory {
  std::uint64_t rss = 0;
  std::uint64_t hwm = 0;
};
Memory memory_of(pid_t pid);

class GuestTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Skip the test when the daemon, or the program of tools/ `name`, was not built. Both answer
  // false then, and also when the test was skipped or failed fatally before, so that a SetUp
  // can return at once.
  bool require_daemon();
  bool require_tool(const std::string& name);

  // The daemon on dir()/frames and dir()/streams with `options` after them, joined to the TAP by
  // tap-bridge.
  bool start_daemon(const Impairment& impairment = {},
                    const std::vector<std::string>& options = {});
  // tools/stream-peer on dir()/streams, logging to peer_log(); mode and its arguments, e.g.
  // {"echo"} or {"source", "1000"}.
  bool start_stream_peer(const std::vector<std::string>& mode);
  // tests/guest's fault-peer on dir()/streams, its output in peer_log(); mode and its argument.
  bool start_fault_peer(const std::vector<std::string>& mode);
  // A stream peer (`argv`) with its output in `log`, once it listens at `path`.
  Process* start_peer(const std::vector<std::string>& argv, const std::string& path,
                      const std::string& log);
  // Our stack on the TAP with its echo (7), sink (9) and source (19) services.
  bool start_stack_server(const Impairment& impairment = {});

  // Runs a shell command in the guest namespace; its output is stdout and stderr together.
  RunResult run_in_guest(const std::string& command, Millis timeout);
  RunResult run_in_guest(const std::vector<std::string>& argv, Millis timeout);
  // A shell command in the guest namespace, not waited for; its output goes to `log`.
  Process* start_in_guest(const std::string& command, const std::string& log);
  // Any other process of the test, its output in `log`. Helpers, peers and programs started in
  // the guest are ended first at teardown; until then the pointers stay valid.
  Process* start_helper(const std::vector<std::string>& argv, const std::string& log);

  const std::string& ns() const { return ns_; }
  const std::string& dir() const { return dir_; }
  std::string frames_path() const { return dir_ + "/frames"; }
  std::string streams_path() const { return dir_ + "/streams"; }
  std::string daemon_log() const { return dir_ + "/daemon.log"; }
  std::string server_log() const { return dir_ + "/stack-server.log"; }
  std::string peer_log() const { return dir_ + "/peer.log"; }

  // Waits, in bounded steps, until the file at `path` contains `needle`.
  bool wait_for_text(const std::string& path, const std::string& needle, Millis timeout);
  Process* daemon() { return daemon_ ? &*daemon_ : nullptr; }
  Process* bridge() { return bridge_ ? &*bridge_ : nullptr; }

 private:
  bool make_namespace();
  void print_logs();

  std::string ns_;
  std::string dir_;
  bool namespace_made_ = false;
  std::optional<Process> daemon_;
  std::optional<Process> bridge_;
  std::optional<Process> stack_server_;
  std::deque<Process> helpers_;
};

}  // namespace tarnel::guest
