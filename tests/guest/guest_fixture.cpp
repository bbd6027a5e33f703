#include "guest/guest_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "guest/pattern.hpp"
#include "guest/sha256.hpp"

namespace tarnel::guest {
namespace {

namespace fs = std::filesystem;

constexpr Millis setup_timeout{10000};
constexpr Millis stop_grace{2000};

bool run_ok(const std::vector<std::string>& argv) {
  RunResult result = run_command(argv, setup_timeout);
  if (result.status != 0) {
    std::string line;
    for (const auto& arg : argv) line += arg + " ";
    ADD_FAILURE() << "setup command failed (" << result.status << "): " << line << "\n"
                  << result.output;
  }
  return result.status == 0;
}

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

std::string format_percent(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Marks the running test skipped; its caller returns.
void skip(const std::string& why) { GTEST_SKIP() << why; }

std::string tail(const std::string& text, std::size_t max) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// Namespaces of this fixture are named "tarnel-g<pid>-<n>". One whose process is gone was left
// by a test run that was killed before its teardown; its own processes end with that run (their
// stdin pipes closed), so only the namespace and its resolv.conf remain to remove.
void remove_stale_namespaces() {
  std::istringstream list(run_command({"ip", "netns", "list"}, setup_timeout).output);
  for (std::string line; std::getline(list, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind("tarnel-g", 0) != 0) continue;
    long pid = std::strtol(name.c_str() + 8, nullptr, 10);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    run_command({"ip", "netns", "del", name}, setup_timeout);
    std::error_code error;
    fs::remove_all("/etc/netns/" + name, error);
  }
}

}  // namespace

std::vector<std::string> Impairment::arguments() const {
  return {"--drop", format_percent(drop_percent), "--reorder", format_percent(reorder_percent),
          "--seed", std::to_string(seed)};
}

std::string helper_path(const std::string& name) {
  return std::string(GUEST_HELPER_DIR) + "/" + name;
}

std::string tool_path(const std::string& name) { return std::string(TOOLS_BIN_DIR) + "/" + name; }

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t number_after(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size()));
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> header_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("{", 0) == 0) out.push_back(line);
  return out;
}

std::string pattern_sha256(std::uint64_t len) {
  Sha256 sha;
  std::vector<std::uint8_t> chunk(1 << 16);
  for (std::uint64_t at = 0; at < len; at += chunk.size()) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), len - at));
    fill_pattern(at, {chunk.data(), n});
    sha.update({chunk.data(), n});
  }
  return sha.finish_hex();
}

Memory memory_of(pid_t pid) {
  std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  return {number_after(status, "VmRSS:") * kib, number_after(status, "VmHWM:") * kib};
}

void GuestTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "guest tests need root for network namespaces";
  static std::atomic<int> counter{0};
  if (counter == 0) remove_stale_namespaces();
  ns_ = "tarnel-g" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  if (run_command({"ip", "netns", "add", ns_}, setup_timeout).status != 0)
    GTEST_SKIP() << "ip netns does not work here";
  namespace_made_ = true;
  std::string pattern = (fs::temp_directory_path() / "tarnel-guest-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) FAIL() << "mkdtemp failed";
  dir_ = pattern;
  ASSERT_TRUE(make_namespace());
}

bool GuestTest::make_namespace() {
  // No IPv6: the guest's only traffic is what a test makes it send.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "exec", ns_, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1",
       "net.ipv6.conf.default.disable_ipv6=1"},
      {"ip", "-n", ns_, "link", "set", "lo", "up"},
      {"ip", "-n", ns_, "tuntap", "add", "dev", "tap0", "mode", "tap"},
      {"ip", "-n", ns_, "link", "set", "tap0", "mtu", "1500"},
      {"ip", "-n", ns_, "addr", "add", std::string(guest_addr) + "/24", "dev", "tap0"},
      {"ip", "-n", ns_, "link", "set", "tap0", "up"},
      {"ip", "-n", ns_, "route", "add", "default", "via", gateway_addr},
  };
  for (const auto& step : steps)
    if (!run_ok(step)) return false;
  // A TAP without a virtio header never gets segmentation offloads, so the guest sends
  // 1,500-byte packets with full checksums; nothing to switch off here.
  std::error_code error;
  fs::create_directories("/etc/netns/" + ns_, error);
  std::ofstream("/etc/netns/" + ns_ + "/resolv.conf") << "nameserver " << gateway_addr << "\n";
  return !error;
}

bool GuestTest::require_daemon() {
  if (IsSkipped() || HasFatalFailure()) return false;
  if (fs::exists(TARNEL_BIN)) return true;
  skip(std::string("no daemon at ") + TARNEL_BIN);
  return false;
}

bool GuestTest::require_tool(const std::string& name) {
  if (IsSkipped() || HasFatalFailure()) return false;
  if (fs::exists(tool_path(name))) return true;
  skip("no " + name);
  return false;
}

void GuestTest::TearDown() {
  if (HasFailure()) print_logs();
  // The test's own processes first, then the bridge and the server: they hold the TAP; the
  // daemon ends when its stdin closes.
  for (auto& helper : helpers_) helper.stop(stop_grace);
  helpers_.clear();
  if (bridge_) bridge_->stop(stop_grace);
  if (stack_server_) {
    stack_server_->close_stdin();
    if (!stack_server_->wait_for(stop_grace)) stack_server_->stop(stop_grace);
  }
  if (daemon_) {
    daemon_->close_stdin();
    if (!daemon_->wait_for(stop_grace)) daemon_->stop(stop_grace);
  }
  bridge_.reset();
  stack_server_.reset();
  daemon_.reset();
  if (namespace_made_) {
    run_command({"ip", "netns", "del", ns_}, setup_timeout);
    std::error_code error;
    fs::remove_all("/etc/netns/" + ns_, error);
  }
  if (!dir_.empty()) {
    std::error_code error;
    fs::remove_all(dir_, error);
  }
}

void GuestTest::print_logs() {
  if (dir_.empty()) return;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir_, error)) {
    if (entry.path().extension() != ".log") continue;
    std::printf("---- %s\n%s\n", entry.path().filename().c_str(),
                tail(read_text(entry.path().string()), 4000).c_str());
  }
}

bool GuestTest::start_daemon(const Impairment& impairment,
                             const std::vector<std::string>& options) {
  std::vector<std::string> daemon = {TARNEL_BIN, "--frames", frames_path(), "--streams",
                                     streams_path()};
  daemon.insert(daemon.end(), options.begin(), options.end());
  daemon_ = Process::spawn(daemon, {.stdin_pipe = true, .output_path = daemon_log()});
  if (!daemon_) return false;
  // Wait for the socket file without connecting: the daemon takes its first client as the guest.
  if (!wait_until(setup_timeout, [&] { return is_socket(frames_path()) || !daemon_->running(); }) ||
      !daemon_->running()) {
    ADD_FAILURE() << "daemon did not create " << frames_path();
    return false;
  }
  std::vector<std::string> argv = {
      "ip",    "netns", "exec",     ns_,          tool_path("tap-bridge"),
      "--tap", "tap0",  "--frames", frames_path()};
  for (auto& arg : impairment.arguments()) argv.push_back(arg);
  bridge_ = Process::spawn(argv, {.output_path = dir_ + "/bridge.log"});
  // The daemon removes the socket file once it has accepted its frames client.
  if (!bridge_ || !wait_until(setup_timeout, [&] { return !fs::exists(frames_path()); })) {
    ADD_FAILURE() << "daemon did not accept tap-bridge";
    return false;
  }
  return true;
}

bool GuestTest::start_stream_peer(const std::vector<std::string>& mode) {
  std::vector<std::string> argv = {
      tool_path("stream-peer"), "--listen", streams_path(), "--log", peer_log(), "--mode"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  return start_peer(argv, streams_path(), dir_ + "/peer-output.log") != nullptr;
}

bool GuestTest::start_fault_peer(const std::vector<std::string>& mode) {
  std::vector<std::string> argv = {helper_path("fault-peer"), "--listen", streams_path()};
  argv.insert(argv.end(), mode.begin(), mode.end());
  return start_peer(argv, streams_path(), peer_log()) != nullptr;
}

Process* GuestTest::start_peer(const std::vector<std::string>& argv, const std::string& path,
                               const std::string& log) {
  Process* peer = start_helper(argv, log);
  if (!peer || !wait_until(setup_timeout, [&] { return is_socket(path) || !peer->running(); }) ||
      !peer->running()) {
    ADD_FAILURE() << "stream peer did not listen on " << path;
    return nullptr;
  }
  return peer;
}

bool GuestTest::start_stack_server(const Impairment& impairment) {
  std::vector<std::string> argv = {"ip",    "netns", "exec", ns_, helper_path("stack-server"),
                                   "--tap", "tap0"};
  for (auto& arg : impairment.arguments()) argv.push_back(arg);
  stack_server_ = Process::spawn(argv, {.stdin_pipe = true, .output_path = server_log()});
  if (!stack_server_ || !wait_for_text(server_log(), "ready\n", setup_timeout)) {
    ADD_FAILURE() << "stack server did not start";
    return false;
  }
  return true;
}

RunResult GuestTest::run_in_guest(const std::string& command, Millis timeout) {
  return run_in_guest(std::vector<std::string>{"/bin/sh", "-c", command}, timeout);
}

RunResult GuestTest::run_in_guest(const std::vector<std::string>& argv, Millis timeout) {
  std::vector<std::string> full = {"ip", "netns", "exec", ns_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_command(full, timeout);
}

Process* GuestTest::start_in_guest(const std::string& command, const std::string& log) {
  return start_helper({"ip", "netns", "exec", ns_, "/bin/sh", "-c", "exec " + command}, log);
}

Process* GuestTest::start_helper(const std::vector<std::string>& argv, const std::string& log) {
  auto process = Process::spawn(argv, {.output_path = log});
  if (!process) {
    ADD_FAILURE() << "could not start " << argv.front();
    return nullptr;
  }
  return &helpers_.emplace_back(std::move(*process));
}

bool GuestTest::wait_for_text(const std::string& path, const std::string& needle, Millis timeout) {
  return wait_until(timeout, [&] { return read_text(path).find(needle) != std::string::npos; });
}

}  // namespace tarnel::guest
