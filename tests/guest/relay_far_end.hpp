#pragma once
// The far end of a forwarded stream: a TCP server on 127.0.0.1 inside a network namespace of the
// test's own, which the stream peer's "forward PORT" mode connects to. It lets a test play the
// service behind the stream peer: send bytes of the pattern, half-close, read or not read, and
// see how far its own writes got.
//
// How it works: one thread enters the namespace (setns affects only the calling thread), listens,
// takes one connection and drives it with a bounded poll loop. The test reads its counters
// through atomics while it runs and the rest of its results after join(), which orders them.
// Its socket buffers are small and fixed, so the far end itself holds few bytes in flight.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "guest/subprocess.hpp"

namespace tarnel::guest {

struct FarEndPlan {
  std::uint64_t send_len = 0;   // bytes of the pattern to send
  bool shut_after_send = true;  // half-close once they are out (else once the other end's is in)
  bool read_from_start = true;  // else read nothing until allow_reading()
  std::uint64_t send_after_received = 0;  // hold the first byte back until this many came in
  int read_pause_ms = 0;  // a slow reader: at most 16 KiB per read, and a pause after each
};

class FarEnd {
 public:
  ~FarEnd();

  // Listens inside the namespace at `netns_path` (/run/netns/NAME); false when that failed.
  bool start(const std::string& netns_path, const FarEndPlan& plan);
  std::uint16_t port() const { return port_; }
  std::uint64_t written() const { return written_.load(); }
  std::uint64_t received() const { return received_.load(); }
  void allow_reading() { reading_.store(true); }
  // Waits, bounded, for the exchange to end; then the results below hold.
  bool join(Millis timeout);

  std::string error;         // empty when the exchange went as planned
  std::string received_sha;  // SHA-256 of every byte the far end read

 private:
  void run(std::string netns_path);
  bool listen_in(const std::string& netns_path);
  void serve(int fd);

  FarEndPlan plan_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> state_{0};  // 0 starting, 1 listening, -1 failed
  std::atomic<bool> reading_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

}  // namespace tarnel::guest
