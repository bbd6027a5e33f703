// tap-bridge: joins a TAP device to the daemon's frames socket as its frames client.
//
// How it works: two threads, one per direction, each owning everything it touches, so nothing is
// shared but the two file descriptors. "out" carries frames the guest kernel sends (TAP read ->
// 4-byte big-endian length + frame on the socket); "in" carries frames toward the guest (socket
// records -> one TAP write each). Because the directions are separate threads, the bridge always
// keeps reading the socket while a write toward the daemon waits, so it cannot deadlock the
// daemon's writer.
//
// Each direction can be impaired from its own seeded generator: a dropped frame is never sent; a
// reordered frame is held back and sent right after the next one (or after a short hold when no
// next frame comes, so a final segment is never stuck).
//
// The bridge ends with status 0 when the socket ends, 1 on an error of the socket or the TAP.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t max_frame_len = 65536;
constexpr int reorder_hold_ms = 20;

struct Impairment {
  double drop_percent = 0;
  double reorder_percent = 0;
};

struct Options {
  std::string tap;
  std::string frames;
  Impairment in;   // toward the guest
  Impairment out;  // from the guest
  std::uint64_t seed = 1;
};

// splitmix64: small, fast and good enough to pick which frames to impair.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  double percent() {  // uniform in [0, 100)
    return static_cast<double>(next() >> 11) * (100.0 / 9007199254740992.0);
  }

 private:
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tap-bridge: %s\n", what.c_str());
  std::_Exit(1);
}

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

void usage_error(const std::string& what) {
  std::fprintf(stderr,
               "tap-bridge: %s\n"
               "usage: tap-bridge --tap NAME --frames PATH [--seed N]\n"
               "  [--drop P] [--reorder P]            impair both directions (percent)\n"
               "  [--drop-in P] [--reorder-in P]      only frames toward the guest\n"
               "  [--drop-out P] [--reorder-out P]    only frames from the guest\n",
               what.c_str());
  std::exit(2);
}

double parse_percent(std::string_view flag, const char* text) {
  char* end = nullptr;
  double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(value >= 0 && value <= 100))
    usage_error("bad " + std::string(flag) + " " + text);
  return value;
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) usage_error("missing value for " + std::string(flag));
    const char* value = argv[i + 1];
    if (flag == "--tap") {
      options.tap = value;
    } else if (flag == "--frames") {
      options.frames = value;
    } else if (flag == "--seed") {
      options.seed = std::strtoull(value, nullptr, 10);
    } else if (flag == "--drop") {
      options.in.drop_percent = options.out.drop_percent = parse_percent(flag, value);
    } else if (flag == "--reorder") {
      options.in.reorder_percent = options.out.reorder_percent = parse_percent(flag, value);
    } else if (flag == "--drop-in") {
      options.in.drop_percent = parse_percent(flag, value);
    } else if (flag == "--drop-out") {
      options.out.drop_percent = parse_percent(flag, value);
    } else if (flag == "--reorder-in") {
      options.in.reorder_percent = parse_percent(flag, value);
    } else if (flag == "--reorder-out") {
      options.out.reorder_percent = parse_percent(flag, value);
    } else {
      usage_error("unknown flag " + std::string(flag));
    }
  }
  if (options.tap.empty()) usage_error("--tap is required");
  if (options.frames.empty()) usage_error("--frames is required");
  if (options.tap.size() >= IFNAMSIZ) usage_error("TAP name too long");
  return options;
}

int open_tap(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) fail_errno("open /dev/net/tun");
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) fail_errno("TUNSETIFF " + name);
  return fd;
}

int connect_frames(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) fail("frames path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail_errno("socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0)
    fail_errno("connect " + path);
  return fd;
}

// Decides the fate of each frame of one direction and emits frames through `send`.
template <typename Send>
class Impairer {
 public:
  Impairer(Impairment impairment, std::uint64_t seed, Send send)
      : impairment_(impairment), rng_(seed), send_(send) {}

  void offer(const std::uint8_t* frame, std::size_t len) {
    if (impairment_.drop_percent > 0 && rng_.percent() < impairment_.drop_percent) return;
    if (!held_ && impairment_.reorder_percent > 0 && rng_.percent() < impairment_.reorder_percent) {
      held_.emplace(frame, frame + len);
      held_since_ = std::chrono::steady_clock::now();
      return;
    }
    send_(frame, len);
    release();
  }

  // Milliseconds until a held frame must go out anyway, or -1 when none is held.
  int poll_timeout() const {
    if (!held_) return -1;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - held_since_);
    return static_cast<int>(std::max<std::int64_t>(0, reorder_hold_ms - waited.count()));
  }

  void release() {
    if (!held_) return;
    std::vector<std::uint8_t> frame = std::move(*held_);
    held_.reset();
    send_(frame.data(), frame.size());
  }

 private:
  Impairment impairment_;
  Rng rng_;
  Send send_;
  std::optional<std::vector<std::uint8_t>> held_;
  std::chrono::steady_clock::time_point held_since_;
};

// Waits for `fd` to become readable, flushing a held frame when its hold runs out.
template <typename Impairer>
bool wait_readable(int fd, Impairer& impairer) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, impairer.poll_timeout());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail_errno("poll");
    if (ready > 0) return true;
    impairer.release();
  }
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, bytes, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Guest -> daemon. A failed socket write means the daemon has gone; the other direction then sees
// the end of the socket and ends the process, so this thread just stops.
void run_out(int tap, int sock, Impairment impairment, std::uint64_t seed) {
  auto send = [sock](const std::uint8_t* frame, std::size_t len) {
    std::uint8_t record[4 + max_frame_len];
    record[0] = static_cast<std::uint8_t>(len >> 24);
    record[1] = static_cast<std::uint8_t>(len >> 16);
    record[2] = static_cast<std::uint8_t>(len >> 8);
    record[3] = static_cast<std::uint8_t>(len);
    std::memcpy(record + 4, frame, len);
    if (!write_all(sock, record, 4 + len)) ::shutdown(sock, SHUT_WR);
  };
  Impairer impairer(impairment, seed, send);
  std::vector<std::uint8_t> frame(max_frame_len);
  for (;;) {
    wait_readable(tap, impairer);
    ssize_t n = ::read(tap, frame.data(), frame.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) fail_errno("read TAP");
    if (n == 0) fail("TAP ended");
    impairer.offer(frame.data(), static_cast<std::size_t>(n));
  }
}

// Daemon -> guest: cuts the socket's byte stream into records and writes each frame to the TAP.
int run_in(int tap, int sock, Impairment impairment, std::uint64_t seed) {
  auto send = [tap](const std::uint8_t* frame, std::size_t len) {
    // A frame the kernel refuses (too short, too long) is lost like on a wire.
    while (::write(tap, frame, len) < 0 && errno == EINTR) {
    }
  };
  Impairer impairer(impairment, seed, send);
  std::vector<std::uint8_t> buffer(4 * (4 + max_frame_len));
  std::size_t have = 0;
  for (;;) {
    std::size_t at = 0;
    while (have - at >= 4) {
      const std::uint8_t* p = buffer.data() + at;
      std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                        (std::size_t{p[2]} << 8) | std::size_t{p[3]};
      if (len == 0 || len > max_frame_len) fail("bad frame length " + std::to_string(len));
      if (have - at < 4 + len) break;
      impairer.offer(p + 4, len);
      at += 4 + len;
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
    wait_readable(sock, impairer);
    ssize_t n = ::read(sock, buffer.data() + have, buffer.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_errno("read frames socket");
    if (n == 0) {
      impairer.release();
      return 0;
    }
    have += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  int tap = open_tap(options.tap);
  int sock = connect_frames(options.frames);
  std::thread out(run_out, tap, sock, options.out, options.seed ^ 0x6f7574ULL);
  out.detach();
  // Returning from main ends the process and with it the detached thread.
  return run_in(tap, sock, options.in, options.seed ^ 0x696eULL);
}
