// tap-bridge: joins a TAP device to the daemon's frames socket as its frames client.
//
// How it works: two threads, one per direction, each owning everything it touches, so nothing is
// shared but the two file descriptors. "out" carries frames the guest kernel sends (TAP read ->
// 4-byte big-endian length + frame on the socket); "in" carries frames toward the guest (socket
// records -> one TAP write each). Because the directions are separate threads, the bridge always
// keeps reading the socket while a write toward the daemon waits, so it cannot deadlock the
// daemon's writer. Both descriptors are read without blocking until they have nothing more, and
// only then polled, so a busy link costs no poll per frame; the frames read from the TAP meanwhile
// go to the socket a few records per send.
//
// Each direction can be impaired from its own seeded generator: a dropped frame is never sent; a
// reordered frame is held back and sent right after the next one (or after a short hold when no
// next frame comes, so a final segment is never stuck).
//
// The bridge ends with status 0 when the socket ends, 1 on an error of the socket or the TAP.

#include <fcntl.h>
#include <linux/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/support/frame_record.hpp"
#include "tools/support/impairer.hpp"
#include "tools/support/sockets.hpp"

namespace {

using tarnel::tools::Impairer;
using tarnel::tools::Impairment;
using tarnel::tools::max_frame_len;
using tarnel::tools::record_header_len;

// The records gathered into one send toward the daemon: at most this many frames, and a send as
// soon as they pass out_batch_len bytes. Sixteen frames take nearly all the cost of the system
// calls away; more would hurt the guest under a flood. While a send waits for the daemon to make
// room, nothing reads the TAP, and the guest's transmit queue on it (its 1,000 frames full under
// a SYN flood) drops whatever the guest sends next, a DNS query as much as a SYN: a send of
// hundreds of frames waits for the daemon to take most of them. The socket's buffer is also
// charged per send, with a large overhead on each, so big sends of small frames let it hold many
// more frames ahead of a new one.
constexpr std::size_t out_batch_frames = 16;
constexpr std::size_t out_batch_len = 64 * 1024;

struct Options {
  std::string tap;
  std::string frames;
  Impairment in;   // toward the guest
  Impairment out;  // from the guest
  std::uint64_t seed = 1;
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

// Waits for `fd` to become readable, letting a held frame go when its hold runs out.
template <typename Emit>
void wait_readable(int fd, Impairer& impairer, Emit& emit) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, impairer.timeout_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) fail_errno("poll");
    if (ready > 0) return;
    impairer.release_due(emit);
  }
}

// Guest -> daemon. The TAP is read until it has nothing more, the records of those frames going
// to the socket out_batch_frames at a time, and the rest once the TAP is empty. A failed socket
// write means the daemon has gone; the other direction then sees the end of the socket and ends
// the process, so this thread just stops sending.
void run_out(int tap, int sock, Impairment impairment, std::uint64_t seed) {
  std::vector<std::uint8_t> batch;
  batch.reserve(out_batch_len + record_header_len + max_frame_len);
  bool sock_failed = false;
  std::size_t batch_frames = 0;
  auto flush = [&] {
    if (!sock_failed && !batch.empty() && !tarnel::tools::send_all(sock, batch)) {
      ::shutdown(sock, SHUT_WR);
      sock_failed = true;
    }
    batch.clear();
    batch_frames = 0;
  };
  auto emit = [&](std::span<const std::uint8_t> frame) {
    tarnel::tools::append_record(batch, frame);
    if (batch.size() >= out_batch_len || ++batch_frames >= out_batch_frames) flush();
  };
  auto emit_now = [&](std::span<const std::uint8_t> frame) {
    emit(frame);
    flush();
  };
  Impairer impairer(impairment, seed);
  std::vector<std::uint8_t> frame(max_frame_len);
  for (;;) {
    ssize_t n = ::read(tap, frame.data(), frame.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      flush();
      wait_readable(tap, impairer, emit_now);
      continue;
    }
    if (n < 0) fail_errno("read TAP");
    if (n == 0) fail("TAP ended");
    impairer.offer({frame.data(), static_cast<std::size_t>(n)}, emit);
  }
}

// One frame per write, as the TAP takes them. A frame the kernel refuses (too short, too long) is
// lost like on a wire.
void write_frame(int tap, std::span<const std::uint8_t> frame) {
  for (;;) {
    if (::write(tap, frame.data(), frame.size()) >= 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return;
    pollfd entry{tap, POLLOUT, 0};  // the descriptor is non-blocking for the other direction
    (void)::poll(&entry, 1, -1);
  }
}

// Daemon -> guest: cuts the socket's byte stream into records and writes each frame to the TAP.
int run_in(int tap, int sock, Impairment impairment, std::uint64_t seed) {
  auto emit = [tap](std::span<const std::uint8_t> frame) { write_frame(tap, frame); };
  Impairer impairer(impairment, seed);
  std::vector<std::uint8_t> buffer(4 * (record_header_len + max_frame_len));
  std::size_t have = 0;
  // A read that left room in the buffer took everything the socket held (a stream socket's read
  // gathers all it has), so the next one would find nothing: wait for more instead.
  bool drained = false;
  for (;;) {
    std::size_t at = 0;
    while (have - at >= record_header_len) {
      const std::uint8_t* record = buffer.data() + at;
      const std::size_t len = tarnel::tools::record_len(record);
      if (len == 0 || len > max_frame_len) fail("bad frame length " + std::to_string(len));
      if (have - at < record_header_len + len) break;
      impairer.offer({record + record_header_len, len}, emit);
      at += record_header_len + len;
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
    if (drained) wait_readable(sock, impairer, emit);
    const std::size_t room = buffer.size() - have;
    const ssize_t n = ::recv(sock, buffer.data() + have, room, MSG_DONTWAIT);
    drained = n < 0 || static_cast<std::size_t>(n) < room;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) fail_errno("read frames socket");
    if (n == 0) {
      impairer.release(emit);
      return 0;
    }
    have += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse_options(argc, argv);
  int tap = tarnel::tools::open_tap(options.tap, O_NONBLOCK);
  if (tap < 0) fail_errno("attach TAP " + options.tap);
  int sock = tarnel::tools::connect_unix(options.frames);
  if (sock < 0) fail_errno("connect " + options.frames);
  std::thread out(run_out, tap, sock, options.out, options.seed ^ 0x6f7574ULL);
  out.detach();
  // Returning from main ends the process and with it the detached thread.
  return run_in(tap, sock, options.in, options.seed ^ 0x696eULL);
}
