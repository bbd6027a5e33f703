// Interception seen from outside: the test is the frames client (crafted frames) and the stream
// peer (a Unix listener that records each stream's header line and bytes).

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netstack/support/frames.hpp"
#include "process/child.hpp"
#include "tools/support/frame_record.hpp"

namespace tarnel::testing {
namespace {

using namespace std::chrono_literals;
namespace nt = netstack::testing;

// Accepts streams, answers each header line with the ack byte and records what arrives.
class StreamPeer {
 public:
  explicit StreamPeer(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { run(); });
  }
  ~StreamPeer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (int c : clients_) ::close(c);
  }
  // Header line (without its newline) -> bytes after the ack, once `bytes` arrived (bounded).
  std::map<std::string, std::string> wait_for(std::size_t streams, std::size_t bytes_each) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(mutex_);
        std::size_t complete = 0;
        for (const auto& [header, data] : streams_) complete += data.size() >= bytes_each;
        if (complete >= streams) return streams_;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard lock(mutex_);
    return streams_;
  }

 private:
  void run() {
    std::map<int, std::string> partial;  // bytes before the header's newline
    std::map<int, std::string> header_of;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients_) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN)
        clients_.push_back(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) continue;
        std::string chunk(buf, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        if (!header_of.contains(fds[i].fd)) {
          partial[fds[i].fd] += chunk;
          const auto nl = partial[fds[i].fd].find('\n');
          if (nl == std::string::npos) continue;
          header_of[fds[i].fd] = partial[fds[i].fd].substr(0, nl);
          chunk = partial[fds[i].fd].substr(nl + 1);
          streams_[header_of[fds[i].fd]];
          ::send(fds[i].fd, "!", 1, MSG_NOSIGNAL);
        }
        streams_[header_of[fds[i].fd]] += chunk;
      }
    }
  }

  int fd_ = -1;
  std::vector<int> clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::string> streams_;
};

class FramesClient {
 public:
  explicit FramesClient(int fd) : fd_(fd) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FramesClient() { ::close(fd_); }
  void send(const netstack::Frame& frame) { send_together({frame}); }
  // In one write, so that the daemon most likely takes them in one batch.
  void send_together(const std::vector<netstack::Frame>& frames) {
    std::vector<std::uint8_t> records;
    for (const netstack::Frame& frame : frames) tools::append_record(records, frame);
    ASSERT_EQ(::send(fd_, records.data(), records.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(records.size()));
  }
  // The next TCP segment the daemon sends to `port`, skipping anything else.
  std::optional<nt::Decoded> segment_to(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
      const auto frame = tools::read_record(fd_);
      if (!frame) return std::nullopt;
      auto d = nt::decode(*frame);
      if (d.is_ipv4 && d.ip_protocol == 6 && d.dst_port == port) return d;
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

const nt::Ipv4Spec to_fake{.src = nt::guest_ip, .dst = nt::ipv4(10, 212, 0, 9)};

// A SYN the stack discards leaves its listener in LISTEN until the pump of that pass removes it. A
// SYN of another source to the same destination in the same batch must still reach a socket of its
// own, so that each stream carries the bytes of the connection its header line names.
TEST(Interception, EachConnectionRunsUnderItsOwnHeaderLine) {
  TempDir dir;
  StreamPeer peer(dir.file("streams"));
  Child daemon({daemon_path(), "--frames", dir.file("frames"), "--streams", dir.file("streams")});
  ASSERT_TRUE(wait_for_path(dir.file("frames"), true, 10s));
  FramesClient link(connect_unix(dir.file("frames")));
  link.send(nt::arp_frame({}));

  link.send_together(
      {nt::tcp_frame(to_fake, {.src_port = 40001, .dst_port = 443, .checksum = 0xBAD}),
       nt::tcp_frame(to_fake, {.src_port = 40002, .dst_port = 443}),
       nt::tcp_frame(to_fake, {.src_port = 40001, .dst_port = 443})});
  for (const std::uint16_t port : std::initializer_list<std::uint16_t>{40002, 40001}) {
    SCOPED_TRACE(port);
    const auto syn_ack = link.segment_to(port);
    ASSERT_TRUE(syn_ack);
    ASSERT_EQ(syn_ack->tcp_flags, 0x12);
    ASSERT_EQ(syn_ack->ack, 1001u);
    const std::string text = "from " + std::to_string(port);
    link.send(nt::tcp_frame(to_fake, {.src_port = port,
                                      .dst_port = 443,
                                      .seq = 1001,
                                      .ack = syn_ack->seq + 1,
                                      .flags = 0x18,
                                      .payload = nt::ByteVec(text.begin(), text.end())}));
  }
  const auto streams = peer.wait_for(2, 10);
  ASSERT_EQ(streams.size(), 2u);
  for (const std::uint16_t port : std::initializer_list<std::uint16_t>{40001, 40002}) {
    const std::string header = R"({"dst":"10.212.0.9","host":null,"port":443,"src":"10.211.0.2:)" +
                               std::to_string(port) + R"(","v":1})";
    ASSERT_TRUE(streams.contains(header)) << header;
    EXPECT_EQ(streams.at(header), "from " + std::to_string(port));
  }
  daemon.close_stdin();
  EXPECT_EQ(daemon.wait(10s), 0);
}

}  // namespace
}  // namespace tarnel::testing
