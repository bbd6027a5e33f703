#pragma once
// The guest-test fixture: a real Linux kernel as the guest, in a network namespace of the test's
// own whose only link is a TAP device. The other end of the TAP is either the daemon (through
// tap-bridge, its frames client) or the stack server (our stack straight on the TAP).
//
// The namespace has no route to the host's network: every frame the guest sends ends at the TAP,
// and every process the fixture starts is ended by its pid at teardown, also when a test fails.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "guest/subprocess.hpp"

namespace tarnel::guest {

inline constexpr const char* guest_addr = "10.211.0.2";
inline constexpr const char* gateway_addr = "10.211.0.1";
inline constexpr const char* gateway_mac = "02:74:61:72:6e:01";

// A seeded impaired link: percentages of frames dropped or held back behind the next one.
struct Impairment {
  double drop_percent = 0;
  double reorder_percent = 0;
  std::uint64_t seed = 1;

  std::vector<std::string> arguments() const;
};

// A helper program of the guest tests (built beside them), by name: "guest-probe", ...
std::string helper_path(const std::string& name);

class GuestTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The daemon on dir()/frames and dir()/streams, joined to the TAP by tap-bridge.
  bool start_daemon(const Impairment& impairment = {});
  // tools/stream-peer on dir()/streams, logging to peer_log(); mode and its arguments, e.g.
  // {"echo"} or {"source", "1000"}.
  bool start_stream_peer(const std::vector<std::string>& mode);
  // Our stack on the TAP with its echo (7), sink (9) and source (19) services.
  bool start_stack_server(const Impairment& impairment = {});

  // Runs a shell command in the guest namespace; its output is stdout and stderr together.
  RunResult run_in_guest(const std::string& command, Millis timeout);
  RunResult run_in_guest(const std::vector<std::string>& argv, Millis timeout);

  const std::string& ns() const { return ns_; }
  const std::string& dir() const { return dir_; }
  std::string frames_path() const { return dir_ + "/frames"; }
  std::string streams_path() const { return dir_ + "/streams"; }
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
  std::optional<Process> stream_peer_;
  std::optional<Process> stack_server_;
};

std::string read_text(const std::string& path);

}  // namespace tarnel::guest
