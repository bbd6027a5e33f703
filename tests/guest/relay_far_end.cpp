#include "guest/relay_far_end.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "guest/pattern.hpp"
#include "guest/sha256.hpp"

namespace tarnel::guest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds serve_limit{110};
constexpr int step_ms = 50;
constexpr int small_buffer = 32768;  // the kernel doubles it
constexpr std::size_t chunk_size = 65536;
constexpr std::size_t slow_read_len = 16384;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

FarEnd::~FarEnd() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) ::close(listener_);
}

bool FarEnd::start(const std::string& netns_path, const FarEndPlan& plan) {
  plan_ = plan;
  reading_.store(plan.read_from_start);
  thread_ = std::thread([this, netns_path] { run(netns_path); });
  for (int step = 0; step < 1000 && state_.load() == 0; ++step)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return state_.load() == 1;
}

bool FarEnd::join(Millis timeout) {
  auto deadline = Clock::now() + timeout;
  for (long step = 0; step < timeout.count() / 10 + 1 && !done_.load(); ++step) {
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!done_.load()) stop_.store(true);
  thread_.join();
  return error.empty();
}

bool FarEnd::listen_in(const std::string& netns_path) {
  int ns = ::open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
    error = errno_text("setns");
    if (ns >= 0) ::close(ns);
    return false;
  }
  ::close(ns);
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return error = errno_text("socket"), false;
  // Set on the listener so the accepted socket has them from its first segment.
  ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  ::setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &small_buffer, sizeof small_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return error = errno_text("listen"), false;
  port_ = ntohs(addr.sin_port);
  return true;
}

void FarEnd::run(std::string netns_path) {
  if (!listen_in(netns_path)) {
    state_.store(-1);
    done_.store(true);
    return;
  }
  state_.store(1);
  auto deadline = Clock::now() + serve_limit;
  int fd = -1;
  for (long step = 0; step < 100000 && fd < 0 && !stop_.load() && Clock::now() < deadline; ++step) {
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, step_ms) > 0) fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
  }
  if (fd < 0) {
    error = "no connection came";
  } else {
    serve(fd);
    ::close(fd);
  }
  done_.store(true);
}

void FarEnd::serve(int fd) {
  auto deadline = Clock::now() + serve_limit;
  std::vector<std::uint8_t> out(chunk_size);
  std::vector<std::uint8_t> in(chunk_size);
  Sha256 sha;
  std::uint64_t sent = 0;
  bool shut = false;
  bool eof = false;
  for (long step = 0; step < 10000000 && !stop_.load() && Clock::now() < deadline; ++step) {
    bool reading = !eof && reading_.load();
    bool sending = sent < plan_.send_len && received_.load() >= plan_.send_after_received;
    if (sent == plan_.send_len && !shut && (plan_.shut_after_send || eof)) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    if (eof && shut) break;
    pollfd entry{fd, static_cast<short>((reading ? POLLIN : 0) | (sending ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, step_ms) < 0 && errno != EINTR) return void(error = errno_text("poll"));
    if (reading && (entry.revents & (POLLIN | POLLERR | POLLHUP))) {
      std::size_t want = plan_.read_pause_ms > 0 ? slow_read_len : in.size();
      ssize_t n = ::recv(fd, in.data(), want, 0);
      if (plan_.read_pause_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(plan_.read_pause_ms));
      if (n < 0 && errno != EAGAIN) return void(error = errno_text("recv"));
      if (n == 0) eof = true;
      if (n > 0) {
        sha.update({in.data(), static_cast<std::size_t>(n)});
        received_.fetch_add(static_cast<std::uint64_t>(n));
      }
    }
    if (sending && (entry.revents & (POLLOUT | POLLERR))) {
      auto len =
          static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), plan_.send_len - sent));
      fill_pattern(sent, {out.data(), len});
      ssize_t n = ::send(fd, out.data(), len, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) return void(error = errno_text("send"));
      if (n > 0) sent += static_cast<std::uint64_t>(n), written_.store(sent);
    }
  }
  received_sha = sha.finish_hex();
  if (!(eof && shut)) error = "the exchange did not end (sent " + std::to_string(sent) + ")";
}

}  // namespace tarnel::guest
