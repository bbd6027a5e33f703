// A QEMU guest as the frames client: QEMU's stream network backend connects to the frames socket,
// and a small Linux guest (Debian's kernel, a busybox initramfs of our own) resolves a name and
// fetches a page through the daemon and the stream peer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "guest/subprocess.hpp"

namespace tarnel::guest {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newest installed kernel image and its version, or nothing.
std::optional<std::pair<std::string, std::string>> installed_kernel() {
  std::optional<std::pair<std::string, std::string>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/boot", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("vmlinuz-")) continue;
    const std::string version = name.substr(8);
    if (!std::filesystem::exists("/lib/modules/" + version + "/kernel/drivers/net/virtio_net.ko") &&
        !std::filesystem::exists("/lib/modules/" + version +
                                 "/kernel/drivers/net/virtio_net.ko.xz")) {
      continue;
    }
    if (!found || version > found->second) found.emplace(entry.path().string(), version);
  }
  return found;
}

bool wait_for_file(const std::string& path, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  struct stat st {};
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Until the text appears, the process ends, or the time is up.
bool wait_for_text(const std::string& path, const std::string& needle, Process& process,
                   Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_file(path).find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !process.running()) {
      return read_file(path).find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

TEST(QemuGuest, ResolvesAndFetchesAPageThroughTheDaemon) {
  const auto kernel = installed_kernel();
  if (!kernel || ::access("/usr/bin/qemu-system-x86_64", X_OK) != 0 ||
      ::access("/bin/busybox", X_OK) != 0) {
    GTEST_SKIP() << "needs qemu-system-x86, linux-image-amd64 and busybox-static";
  }
  char pattern[] = "/tmp/tarnel-qemu-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string initramfs = dir + "/initramfs.gz";
  const auto made =
      run_command({GUEST_SOURCE_DIR "/make_initramfs.sh", initramfs, kernel->second}, 60s);
  ASSERT_EQ(made.status, 0) << made.output;

  auto peer = Process::spawn({std::string(TOOLS_BIN_DIR) + "/stream-peer", "--listen",
                              dir + "/streams", "--mode", "http", "--log", dir + "/peer.log"},
                             {});
  ASSERT_TRUE(peer);
  auto daemon =
      Process::spawn({TARNEL_BIN, "--frames", dir + "/frames", "--streams", dir + "/streams"},
                     {.stdin_pipe = true, .output_path = dir + "/daemon.log"});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(wait_for_file(dir + "/frames", 10s));
  const std::string console = dir + "/console.log";
  auto qemu =
      Process::spawn({"/usr/bin/qemu-system-x86_64",
                      "-accel",
                      "tcg",
                      "-m",
                      "256",
                      "-nodefaults",
                      "-no-user-config",
                      "-display",
                      "none",
                      "-serial",
                      "stdio",
                      "-monitor",
                      "none",
                      "-no-reboot",
                      "-kernel",
                      kernel->first,
                      "-initrd",
                      initramfs,
                      "-append",
                      "console=ttyS0 panic=-1 rdinit=/init net.ifnames=0 ipv6.disable=1 quiet",
                      "-netdev",
                      "stream,id=n0,server=off,addr.type=unix,addr.path=" + dir + "/frames",
                      "-device",
                      "virtio-net-pci,netdev=n0,mac=52:54:00:12:34:56,romfile="},
                     {.stdin_pipe = false, .output_path = console});
  ASSERT_TRUE(qemu);
  const bool done = wait_for_text(console, "guest: done", *qemu, 180s);
  const std::string out = read_file(console);
  qemu->stop(2s);
  daemon->close_stdin();
  EXPECT_TRUE(daemon->wait_for(10s).has_value());
  peer->stop(2s);
  const std::string headers = read_file(dir + "/peer.log");
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(done) << out;
  EXPECT_NE(out.find("10.212.0.1"), std::string::npos) << out;
  EXPECT_NE(out.find("guest-page: <p>host: example.com</p>"), std::string::npos) << out;
  EXPECT_NE(headers.find(R"({"dst":"10.212.0.1","host":"example.com","port":80,)"),
            std::string::npos)
      << headers;
}

}  // namespace
}  // namespace tarnel::guest
