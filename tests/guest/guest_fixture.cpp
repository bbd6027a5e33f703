#include "guest/guest_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace tarnel::guest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Millis setup_timeout{10000};
constexpr Millis poll_step{10};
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

// Bounded wait for a condition checked every poll_step.
template <typename Done>
bool wait_until(Millis timeout, Done done) {
  auto deadline = Clock::now() + timeout;
  for (long step = 0; step < timeout / poll_step + 1; ++step) {
    if (done()) return true;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(poll_step);
  }
  return done();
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

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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

void GuestTest::TearDown() {
  if (HasFailure()) print_logs();
  // Bridge and server first: they hold the TAP; the daemon ends when its stdin closes.
  if (bridge_) bridge_->stop(stop_grace);
  if (stack_server_) {
    stack_server_->close_stdin();
    if (!stack_server_->wait_for(stop_grace)) stack_server_->stop(stop_grace);
  }
  if (daemon_) {
    daemon_->close_stdin();
    if (!daemon_->wait_for(stop_grace)) daemon_->stop(stop_grace);
  }
  if (stream_peer_) stream_peer_->stop(stop_grace);
  bridge_.reset();
  stack_server_.reset();
  daemon_.reset();
  stream_peer_.reset();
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

bool GuestTest::start_daemon(const Impairment& impairment) {
  daemon_ = Process::spawn({TARNEL_BIN, "--frames", frames_path(), "--streams", streams_path()},
                           {.stdin_pipe = true, .output_path = dir_ + "/daemon.log"});
  if (!daemon_) return false;
  // Wait for the socket file without connecting: the daemon takes its first client as the guest.
  if (!wait_until(setup_timeout, [&] { return is_socket(frames_path()) || !daemon_->running(); }) ||
      !daemon_->running()) {
    ADD_FAILURE() << "daemon did not create " << frames_path();
    return false;
  }
  std::vector<std::string> argv = {
      "ip",    "netns", "exec",     ns_,          std::string(TOOLS_BIN_DIR) + "/tap-bridge",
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
  std::vector<std::string> argv = {std::string(TOOLS_BIN_DIR) + "/stream-peer",
                                   "--listen",
                                   streams_path(),
                                   "--log",
                                   peer_log(),
                                   "--mode"};
  argv.insert(argv.end(), mode.begin(), mode.end());
  stream_peer_ = Process::spawn(argv, {.output_path = dir_ + "/peer-output.log"});
  auto listening = [&] { return is_socket(streams_path()) || !stream_peer_->running(); };
  if (!stream_peer_ || !wait_until(setup_timeout, listening) || !stream_peer_->running()) {
    ADD_FAILURE() << "stream peer did not listen on " << streams_path();
    return false;
  }
  return true;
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

bool GuestTest::wait_for_text(const std::string& path, const std::string& needle, Millis timeout) {
  return wait_until(timeout, [&] { return read_text(path).find(needle) != std::string::npos; });
}

}  // namespace tarnel::guest
