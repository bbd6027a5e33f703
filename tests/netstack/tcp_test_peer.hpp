// Helpers for driving one TcpSocket by hand: a capturing emitter that keeps copies of what the
// socket sends, and a scripted peer that builds the segments it receives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "netstack/rng.hpp"
#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {
// So that a failing expectation names the reason.
inline void PrintTo(SegmentDrop reason, std::ostream* out) { *out << to_string(reason); }
}  // namespace tarnel::netstack

namespace tarnel::netstack::tcp_test {

struct Sent {
  Endpoint src, dst;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::uint16_t window = 0;
  std::vector<std::uint8_t> options;
  std::vector<std::uint8_t> payload;

  bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

inline Sent copy_of(const TcpOutSegment& s) {
  Sent out{s.src, s.dst, s.seq, s.ack, s.flags, s.window, {}, {}};
  out.options.assign(s.options.begin(), s.options.end());
  out.payload.assign(s.payload_head.begin(), s.payload_head.end());
  out.payload.insert(out.payload.end(), s.payload_tail.begin(), s.payload_tail.end());
  return out;
}

class CaptureEmitter final : public TcpEmitter {
 public:
  EmitResult emit(const TcpOutSegment& segment) override {
    if (no_route) return EmitResult::NoRoute;
    sent.push_back(copy_of(segment));
    return EmitResult::Sent;
  }
  std::vector<Sent> take() { return std::exchange(sent, {}); }

  std::vector<Sent> sent;
  bool no_route = false;
};

inline constexpr Endpoint gateway_end{{{10, 0, 2, 2}}, 80};
inline constexpr Endpoint guest_end{{{10, 0, 2, 15}}, 40000};
inline constexpr std::uint8_t ack_flag = tcp_flags::ack;

inline std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t salt = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + salt) >> 3);
  return out;
}

inline const std::vector<std::uint8_t> mss_1460_ws_7{2, 4, 0x05, 0xB4, 1, 3, 3, 7};
inline const std::vector<std::uint8_t> mss_1460_only{2, 4, 0x05, 0xB4};

// The remote side of a connection, written out by hand: it remembers its own sequence numbers
// and builds segments whose spans stay valid until its next segment.
class Peer {
 public:
  Endpoint self = guest_end;
  Endpoint socket_end = gateway_end;
  std::uint32_t iss = 5000;
  std::uint32_t nxt = 5000;  // next sequence number the peer sends
  std::uint32_t ack = 0;     // what the peer acknowledges
  std::uint16_t window = 65535;

  const TcpSegment& make(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack_no,
                         std::vector<std::uint8_t> payload = {},
                         std::vector<std::uint8_t> options = {}) {
    payload_ = std::move(payload);
    options_ = std::move(options);
    segment_ = TcpSegment{self, socket_end, seq, ack_no, flags, window, options_, payload_};
    return segment_;
  }
  // A segment at the peer's current numbers, advancing them.
  const TcpSegment& next(std::uint8_t flags, std::vector<std::uint8_t> payload = {}) {
    std::uint32_t seq = nxt;
    nxt += static_cast<std::uint32_t>(payload.size());
    if ((flags & (tcp_flags::syn | tcp_flags::fin)) != 0) ++nxt;
    return make(flags, seq, ack, std::move(payload));
  }

 private:
  std::vector<std::uint8_t> payload_;
  std::vector<std::uint8_t> options_;
  TcpSegment segment_;
};

// The one reason counted between two readings of a socket's counters, or nothing.
inline std::optional<SegmentDrop> drop_between(const SegmentDropCounters& before,
                                               const SegmentDropCounters& after) {
  EXPECT_LE(after.total() - before.total(), 1u) << "one segment, at most one drop";
  for (std::size_t i = 0; i < SegmentDropCounters::reason_count; ++i) {
    const auto reason = static_cast<SegmentDrop>(i);
    if (after[reason] != before[reason]) return reason;
  }
  return std::nullopt;
}

// One socket and its peer on a virtual clock.
struct Rig {
  Rig(std::size_t rx = 65536, std::size_t tx = 65536) : sock(rx, tx) {}

  // Hands the socket a segment directly, without the interface's accepts(); `dropped` then says
  // why the socket took nothing of it.
  std::optional<TcpOutSegment> deliver(const TcpSegment& seg) {
    const SegmentDropCounters before = sock.drops();
    std::optional<TcpOutSegment> reply = sock.process(now, seg, rng);
    dropped = drop_between(before, sock.drops());
    return reply;
  }
  std::vector<Sent> dispatch() {
    sock.dispatch(now, emitter);
    return emitter.take();
  }
  // What the peer sees for one segment: the immediate reply first, then what the same poll's
  // dispatch sends.
  std::vector<Sent> exchange(const TcpSegment& seg) {
    std::vector<Sent> out;
    if (std::optional<TcpOutSegment> reply = deliver(seg)) out.push_back(copy_of(*reply));
    std::vector<Sent> rest = dispatch();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  }
  // Steps the clock to the socket's next deadline (bounded), dispatching there.
  std::vector<Sent> run_to_next_timer() {
    std::optional<Instant> at = sock.poll_at(now);
    if (!at) return {};
    if (*at > now) now = *at;
    return dispatch();
  }

  // LISTEN, SYN in, SYN-ACK out, ACK in: ESTABLISHED. Returns the SYN-ACK.
  Sent open_passive(std::vector<std::uint8_t> syn_options = mss_1460_ws_7) {
    EXPECT_TRUE(sock.listen(gateway_end));
    const TcpSegment& syn = peer.make(tcp_flags::syn, peer.iss, 0, {}, std::move(syn_options));
    peer.nxt = peer.iss + 1;
    EXPECT_FALSE(deliver(syn));
    std::vector<Sent> out = dispatch();
    EXPECT_EQ(out.size(), 1u);
    Sent syn_ack = out.empty() ? Sent{} : out[0];
    peer.ack = syn_ack.seq + 1;
    EXPECT_FALSE(deliver(peer.next(ack_flag)));
    EXPECT_EQ(sock.state(), TcpState::Established);
    return syn_ack;
  }

  // Delivers `n` bytes of the socket's send ring to the peer and acknowledges them at once.
  void ack_all(const std::vector<Sent>& segments) {
    for (const Sent& s : segments) {
      std::uint32_t end =
          s.seq + static_cast<std::uint32_t>(s.payload.size()) + (s.has(tcp_flags::fin) ? 1u : 0u);
      if (static_cast<std::int32_t>(end - peer.ack) > 0) peer.ack = end;
    }
    deliver(peer.make(ack_flag, peer.nxt, peer.ack));
  }

  Instant now = 1'700'000'000'000'000;
  std::optional<SegmentDrop> dropped;  // of the last segment delivered
  Rng rng{42};
  Peer peer;
  TcpSocket sock;
  CaptureEmitter emitter;
};

}  // namespace tarnel::netstack::tcp_test
