// The connection table through the steps of a pass as run_network runs them (intercept_frames,
// apply_event, a poll, pump_and_remove, the second poll) over a real VirtualNetwork on a virtual
// clock. The test is the guest (crafted frames) and, where a test needs one, the stream peer (a
// Unix listener answered by hand). The relays are real but run only when a test lets the runtime
// go; until then each relay holds its to-stream channel's receiving end and takes nothing from it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/connections.hpp"
#include "engine/pump.hpp"
#include "engine/syn_flow.hpp"
#include "netstack/support/frames.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"

namespace tarnel::engine {
namespace {

namespace nt = netstack::testing;
using namespace std::chrono_literals;
using netstack::DropReason;
using netstack::Frame;
using netstack::TcpState;
namespace flags = netstack::tcp_flags;

constexpr netstack::Duration second = netstack::microseconds_per_second;
const nt::Ipv4Spec to_fake{.src = nt::guest_ip, .dst = nt::ipv4(10, 212, 0, 9)};

FlowKey flow(std::uint16_t port) { return {{10, 211, 0, 2}, port, {10, 212, 0, 9}, 443}; }

Frame segment(std::uint16_t port, std::uint8_t tcp_flags, std::uint32_t seq, std::uint32_t ack = 0,
              nt::ByteVec payload = {}, nt::ByteVec options = {}) {
  return nt::tcp_frame(to_fake, {.src_port = port,
                                 .seq = seq,
                                 .ack = ack,
                                 .flags = tcp_flags,
                                 .options = std::move(options),
                                 .payload = std::move(payload)});
}
Frame syn(std::uint16_t port, std::uint32_t seq = 1000) { return segment(port, flags::syn, seq); }

class TempDir {
 public:
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "conn-table-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The stream peer, by hand: nothing is accepted, read or answered unless the test does it.
class StreamPeer {
 public:
  explicit StreamPeer(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
  }
  ~StreamPeer() {
    for (const int fd : streams_) ::close(fd);
    ::close(listener_);
  }
  // A stream that a relay opened, or -1.
  int accept() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) streams_.push_back(fd);
    return fd;
  }
  // Appends what has arrived on `fd`; false once its writer has shut it down.
  static bool read_some(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) return true;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int listener_ = -1;
  std::vector<int> streams_;
};

runtime::Task<void> pause(std::chrono::milliseconds how_long) {
  runtime::Timer timer = runtime::Timer::after(how_long);
  co_await timer.wait();
}

struct Engine {
  Engine() { pass({nt::arp_frame({})}); }  // the guest introduces itself, as guests do

  runtime::Runtime runtime;  // first, so that it goes last: the relays run on it
  TempDir dir;
  Config config{.streams = dir.file("streams")};
  VirtualNetwork net{config};
  FakeDns fake_dns{config.fake_net};
  std::pair<runtime::UnboundedSender<relay::RelayEvent>, runtime::Receiver<relay::RelayEvent>>
      events = runtime::unbounded_channel<relay::RelayEvent>();
  RelayContext relay_context{.streams = config.streams, .events = events.first};
  ConnectionTable table;
  netstack::Instant now = stack_now();

  // One pass at `now`: the frames, then the relays' own events and `injected` (as a relay would
  // report them); returns what the stack sent.
  std::vector<nt::Decoded> pass(std::vector<Frame> frames,
                                std::vector<relay::RelayEvent> injected = {}) {
    std::vector<relay::RelayEvent> batch;
    while (auto event = events.second.try_recv()) batch.push_back(std::move(*event));
    for (auto& event : injected) batch.push_back(std::move(event));
    table.intercept_frames(frames, net, fake_dns, relay_context);
    for (auto& event : batch) table.apply_event(std::move(event), net);
    net.interface.poll(now, net.device, net.sockets);
    table.pump_and_remove(net);
    net.interface.poll(now, net.device, net.sockets);
    std::vector<nt::Decoded> sent;
    for (const Frame& frame : net.device.tx_queue) sent.push_back(nt::decode(frame));
    net.device.tx_queue.clear();
    return sent;
  }

  // Lets the relays run, in real time, until `done` (at most about two seconds).
  bool run_tasks_until(const std::function<bool()>& done) {
    for (int i = 0; i < 400; ++i) {
      runtime.block_on(pause(5ms));
      if (done()) return true;
    }
    return false;
  }

  // The next stream the relays open at the peer, once the runtime has run them; -1 if none came.
  int accept_stream(StreamPeer& peer) {
    int stream = -1;
    run_tasks_until([&] { return (stream = peer.accept()) >= 0; });
    return stream;
  }

  // Reads from the stream until `got` holds a whole line (the header line, first of all).
  bool read_line(int stream, std::string& got) {
    return run_tasks_until([&] {
      StreamPeer::read_some(stream, got);
      return got.find('\n') != std::string::npos;
    });
  }

  // The next stream, once its header line has come and the peer has sent the ack; -1 if not.
  int acked_stream(StreamPeer& peer) {
    const int stream = accept_stream(peer);
    std::string header;
    if (stream < 0 || !read_line(stream, header)) return -1;
    return ::send(stream, "!", 1, MSG_NOSIGNAL) == 1 ? stream : -1;
  }

  // SYN, SYN-ACK, ACK from `port`: the gateway's next sequence number.
  std::optional<std::uint32_t> connect(std::uint16_t port, nt::ByteVec options = {}) {
    const auto syn_ack = to_guest(pass({segment(port, flags::syn, 1000, 0, {}, options)}), port);
    if (!syn_ack || syn_ack->tcp_flags != (flags::syn | flags::ack)) return std::nullopt;
    pass({segment(port, flags::ack, 1001, syn_ack->seq + 1)});
    return syn_ack->seq + 1;
  }

  netstack::TcpSocket* socket_of(const FlowKey& key) {
    const auto id = table.find(key);
    return id ? &net.sockets.tcp(table.find(*id)->socket) : nullptr;
  }

  // The first TCP segment to the guest's `port` among `sent` with all of `with` set.
  static std::optional<nt::Decoded> to_guest(const std::vector<nt::Decoded>& sent,
                                             std::uint16_t port, std::uint8_t with = 0) {
    for (const auto& d : sent) {
      if (d.is_ipv4 && d.ip_protocol == 6 && d.dst_port == port && (d.tcp_flags & with) == with) {
        return d;
      }
    }
    return std::nullopt;
  }
};

relay::Data data(ConnectionId id, std::size_t n) { return relay::Data{id, Chunk(n, 0x5A)}; }

// ---- setup ----

// Read through the socket, the connection and what the guest sees, not through the constants.
TEST(ConnectionTable, ANewConnectionHasTheEngineSettings) {
  Engine e;
  const auto next = e.connect(40001, nt::bytes_of({1, 3, 3, 7}));  // NOP, window scale 7
  ASSERT_TRUE(next);
  ASSERT_EQ(e.table.find(flow(40001)), 1u);
  const Connection& conn = *e.table.find(1);
  netstack::TcpSocket& socket = *e.socket_of(flow(40001));
  ASSERT_EQ(socket.state(), TcpState::Established);
  EXPECT_EQ(conn.budget->available(), 1'048'576u);
  EXPECT_EQ(socket.send_room(), 262'144u);
  ASSERT_TRUE(socket.timers().keep_alive);
  EXPECT_EQ(*socket.timers().keep_alive - e.now, 60 * second);

  // Nagle off: the second small segment goes before the first is acknowledged. The window (scaled
  // by 3) offers the whole, still empty, receive buffer.
  for (std::uint32_t i = 0; i < 2; ++i) {
    const auto sent = Engine::to_guest(e.pass({}, {data(1, 10)}), 40001);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->seq, *next + 10 * i);
    EXPECT_EQ(sent->payload.size(), 10u);
    EXPECT_EQ(std::size_t{sent->window} << 3, 262'144u);
  }

  // One chunk per pass: the 65th finds all 64 slots taken and stays in the receive buffer.
  for (std::uint32_t i = 0; i < 65; ++i) {
    e.pass({segment(40001, flags::ack | flags::psh, 1001 + 10 * i, *next + 20, nt::pattern(10))});
    ASSERT_EQ(socket.recv_queue(), i < 64 ? 0u : 10u) << i;
  }
}

TEST(ConnectionTable, ASecondSynOfOneFourTupleInABatchSetsUpNothing) {
  Engine e;
  e.pass({syn(40001), syn(40001), syn(40002)});
  EXPECT_EQ(e.table.size(), 2u);
  EXPECT_EQ(e.table.find(flow(40001)), 1u);
  EXPECT_EQ(e.table.find(flow(40002)), 2u);
  EXPECT_EQ(e.socket_of(flow(40001))->state(), TcpState::SynReceived);
}

// ---- SYNs that the stack does not take ----

struct DroppedSyn {
  std::string name;
  Frame frame;
  DropReason reason;
  bool correct_syn_possible;  // a correct SYN of the same 4-tuple is one the stack takes
};

void PrintTo(const DroppedSyn& row, std::ostream* out) { *out << row.name; }

class StackDroppedSyn : public ::testing::TestWithParam<DroppedSyn> {};

// Its connection goes in the pass that set it up; the next SYN takes a new id.
TEST_P(StackDroppedSyn, IsRemovedInItsPass) {
  Engine e;
  const auto key = syn_flow(GetParam().frame);
  ASSERT_TRUE(key);  // intercepted
  const auto dropped = e.net.interface.drops()[GetParam().reason];
  const auto sent = e.pass({GetParam().frame});
  EXPECT_EQ(e.net.interface.drops()[GetParam().reason], dropped + 1);
  EXPECT_EQ(e.table.size(), 0u);
  EXPECT_FALSE(e.table.find(*key));
  EXPECT_FALSE(Engine::to_guest(sent, key->src_port));
  if (GetParam().correct_syn_possible) {
    const nt::Ipv4Spec ip{.src = key->src_addr, .dst = key->dst_addr};
    const auto syn_ack = Engine::to_guest(
        e.pass({nt::tcp_frame(ip, {.src_port = key->src_port, .dst_port = key->dst_port})}),
        key->src_port, flags::syn | flags::ack);
    EXPECT_TRUE(syn_ack);
    EXPECT_EQ(e.table.find(*key), 2u);
  } else {
    ASSERT_TRUE(e.connect(40002));
    EXPECT_EQ(e.table.find(flow(40002)), 2u);
  }
  EXPECT_EQ(e.table.size(), 1u);
}

nt::Ipv4Spec from(netstack::Ipv4Addr src) { return {.src = src, .dst = to_fake.dst}; }
nt::Ipv4Spec to(netstack::Ipv4Addr dst) { return {.src = nt::guest_ip, .dst = dst}; }

INSTANTIATE_TEST_SUITE_P(
    Frames, StackDroppedSyn,
    ::testing::Values(
        DroppedSyn{"tcp_checksum", nt::tcp_frame(to_fake, {.src_port = 40001, .checksum = 0xBAD}),
                   DropReason::TcpBadChecksum, true},
        DroppedSyn{"ipv4_checksum",
                   nt::tcp_frame({.src = nt::guest_ip, .dst = to_fake.dst, .checksum = 0xBAD},
                                 {.src_port = 40001}),
                   DropReason::Ipv4BadChecksum, true},
        DroppedSyn{"other_hardware_address",
                   nt::tcp_frame({.eth = {.dst = netstack::MacAddr{{0x02, 0, 0, 0, 0, 0x99}}},
                                  .src = nt::guest_ip,
                                  .dst = to_fake.dst},
                                 {.src_port = 40001}),
                   DropReason::NotOurHardwareAddress, true},
        DroppedSyn{"ip_version_6",
                   nt::tcp_frame({.src = nt::guest_ip, .dst = to_fake.dst, .version = 6},
                                 {.src_port = 40001}),
                   DropReason::Ipv4Malformed, true},
        DroppedSyn{"more_fragments",
                   nt::tcp_frame({.src = nt::guest_ip,
                                  .dst = to_fake.dst,
                                  .flags_fragment = netstack::Ipv4View::flag_more_fragments},
                                 {.src_port = 40001}),
                   DropReason::Ipv4Fragment, true},
        DroppedSyn{"fragment_offset",
                   nt::tcp_frame({.src = nt::guest_ip, .dst = to_fake.dst, .flags_fragment = 1},
                                 {.src_port = 40001}),
                   DropReason::Ipv4Fragment, true},
        DroppedSyn{"syn_fin", nt::tcp_frame(to_fake, {.src_port = 40001, .flags = 0x03}),
                   DropReason::TcpBadFlags, true},
        DroppedSyn{"syn_rst", nt::tcp_frame(to_fake, {.src_port = 40001, .flags = 0x06}),
                   DropReason::TcpBadFlags, true},
        DroppedSyn{"malformed_options",
                   nt::tcp_frame(to_fake, {.src_port = 40001, .options = {2, 3, 5, 0xB4}}),
                   DropReason::TcpBadOptions, true},
        DroppedSyn{"source_port_0", nt::tcp_frame(to_fake, {.src_port = 0}),
                   DropReason::TcpZeroPort, false},
        DroppedSyn{"source_0_0_0_0", nt::tcp_frame(from(nt::ipv4(0, 0, 0, 0)), {}),
                   DropReason::TcpZeroAddress, false},
        DroppedSyn{"source_broadcast", nt::tcp_frame(from(nt::ipv4(255, 255, 255, 255)), {}),
                   DropReason::Ipv4BadSource, false},
        DroppedSyn{"source_multicast", nt::tcp_frame(from(nt::ipv4(224, 0, 0, 5)), {}),
                   DropReason::Ipv4BadSource, false},
        DroppedSyn{"source_subnet_broadcast", nt::tcp_frame(from(nt::ipv4(10, 211, 0, 255)), {}),
                   DropReason::Ipv4BadSource, false},
        DroppedSyn{"destination_0_0_0_0", nt::tcp_frame(to(nt::ipv4(0, 0, 0, 0)), {}),
                   DropReason::TcpZeroAddress, false}),
    [](const auto& test_case) { return test_case.param.name; });

// Until the pump removes it, the listener of a dropped SYN takes no SYN of another source to the
// same destination, which would then run under the dropped SYN's header line.
TEST(ConnectionTable, ADroppedSynsListenerTakesOnlyItsOwnFourTuple) {
  Engine e;
  e.pass({nt::tcp_frame(to_fake, {.src_port = 40001, .checksum = 0xBAD}), syn(40002)});
  EXPECT_FALSE(e.table.find(flow(40001)));
  ASSERT_EQ(e.table.find(flow(40002)), 2u);
  EXPECT_EQ(e.socket_of(flow(40002))->state(), TcpState::SynReceived);
}

// A relay removed in the pass that spawned it never ran: the peer sees no stream for that SYN.
TEST(ConnectionTable, ADroppedSynOpensNoStream) {
  Engine e;
  StreamPeer peer(e.config.streams);
  e.pass({nt::tcp_frame(to_fake, {.src_port = 40001, .checksum = 0xBAD})});
  e.pass({syn(40002)});
  const int stream = e.accept_stream(peer);
  ASSERT_GE(stream, 0);
  std::string header;
  ASSERT_TRUE(e.read_line(stream, header));
  EXPECT_NE(header.find("\"src\":\"10.211.0.2:40002\""), std::string::npos) << header;
  EXPECT_LT(peer.accept(), 0);
}

// ---- what follows a SYN ----

struct AfterSyn {
  std::string name;
  bool established;  // the guest completed the handshake first
  std::vector<Frame> batch;
  bool kept;
  std::optional<std::uint32_t> syn_ack_acks;  // a SYN-ACK to the guest acknowledging this
};

void PrintTo(const AfterSyn& row, std::ostream* out) { *out << row.name; }

class FollowingBatch : public ::testing::TestWithParam<AfterSyn> {};

TEST_P(FollowingBatch, KeepsOrRemovesTheConnection) {
  Engine e;
  const auto synack = Engine::to_guest(e.pass({syn(40001)}), 40001);
  ASSERT_TRUE(synack);
  if (GetParam().established) e.pass({segment(40001, flags::ack, 1001, synack->seq + 1)});
  const auto sent = e.pass(GetParam().batch);
  if (GetParam().syn_ack_acks) {
    const auto answer = Engine::to_guest(sent, 40001, flags::syn | flags::ack);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ack, *GetParam().syn_ack_acks);
  }
  if (GetParam().kept) {
    EXPECT_EQ(e.table.find(flow(40001)), 1u);
    EXPECT_EQ(e.socket_of(flow(40001))->state(), TcpState::SynReceived);
    return;
  }
  EXPECT_EQ(e.table.size(), 0u);
  EXPECT_TRUE(Engine::to_guest(e.pass({syn(40001, 9000)}), 40001, flags::syn | flags::ack));
  EXPECT_EQ(e.table.find(flow(40001)), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, FollowingBatch,
    ::testing::Values(
        // Back in LISTEN, the socket is done with.
        AfterSyn{"guest_resets_the_handshake", false, {segment(40001, flags::rst, 1001)}, false},
        // The reset puts the socket back in LISTEN; the same socket then takes the new SYN.
        AfterSyn{"guest_resets_and_syns_again",
                 false,
                 {segment(40001, flags::rst, 1001), syn(40001, 5000)},
                 true,
                 5001},
        AfterSyn{"retransmitted_syn", false, {syn(40001)}, true},
        // The SYN finds the 4-tuple still in the table and no socket that takes it.
        AfterSyn{"guest_resets_established_and_syns_again",
                 true,
                 {segment(40001, flags::rst, 1001), syn(40001, 5000)},
                 false}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(ConnectionTable, AGuestResetOfTheHandshakeClosesTheStream) {
  Engine e;
  StreamPeer peer(e.config.streams);
  e.pass({syn(40001)});
  const int stream = e.accept_stream(peer);
  ASSERT_GE(stream, 0);
  std::string got;
  ASSERT_TRUE(e.read_line(stream, got));
  e.pass({segment(40001, flags::rst, 1001)});
  EXPECT_EQ(e.table.size(), 0u);
  EXPECT_TRUE(e.run_tasks_until([&] { return !StreamPeer::read_some(stream, got); }));
}

// ---- the table after removal ----

TEST(ConnectionTable, ARemovedFourTupleComesBackAsANewConnection) {
  Engine e;
  ASSERT_TRUE(e.connect(40001));
  const auto sent = e.pass({}, {relay::Failed{1}});
  EXPECT_TRUE(Engine::to_guest(sent, 40001, flags::rst));
  EXPECT_EQ(e.table.size(), 0u);
  EXPECT_FALSE(e.table.find(flow(40001)));

  ASSERT_TRUE(e.connect(40001));  // intercepted again: a socket of its own answers
  EXPECT_EQ(e.table.find(flow(40001)), 2u);
  EXPECT_EQ(e.table.size(), 1u);

  // The old id's events are dropped; the new connection does not see them.
  EXPECT_FALSE(Engine::to_guest(
      e.pass({}, {data(1, 5), relay::Eof{1}, relay::Failed{1}, relay::Eof{7}}), 40001));
  const Connection& conn = *e.table.find(2);
  EXPECT_TRUE(conn.pending.empty());
  EXPECT_FALSE(conn.stream_eof);
  EXPECT_FALSE(conn.closed);
  EXPECT_EQ(e.socket_of(flow(40001))->state(), TcpState::Established);
}

TEST(ConnectionTable, DataAfterTheCloseStillGoesToPending) {
  Engine e;
  const auto next = e.connect(40001);
  ASSERT_TRUE(next);
  EXPECT_TRUE(Engine::to_guest(e.pass({}, {relay::Eof{1}}), 40001, flags::fin));
  EXPECT_TRUE(e.table.find(1)->closed);
  e.pass({}, {data(1, 5)});
  EXPECT_EQ(e.table.find(1)->pending.size(), 5u);
}

// ---- the ends of a connection ----

// The stack's TIME-WAIT runs out while the guest's last bytes wait behind a full channel: they
// still reach the stream, and only then does the connection go.
TEST(ConnectionTable, BytesLeftWhenTimeWaitRunsOutReachTheStream) {
  Engine e;
  StreamPeer peer(e.config.streams);
  const auto next = e.connect(40001);
  ASSERT_TRUE(next);
  const int stream = e.accept_stream(peer);
  ASSERT_GE(stream, 0);
  // No ack byte yet: the relay holds the channel and nothing takes its 64 chunks.
  std::string expected;
  std::uint32_t seq = 1001;
  for (int i = 0; i < 65; ++i, seq += 10) {
    const auto bytes = nt::pattern(10, static_cast<std::uint8_t>(i));
    expected.append(bytes.begin(), bytes.end());
    e.pass({segment(40001, flags::ack | flags::psh, seq, *next, bytes)});
  }
  const auto fin = Engine::to_guest(e.pass({}, {relay::Eof{1}}), 40001, flags::fin);
  ASSERT_TRUE(fin);
  e.pass({segment(40001, flags::fin | flags::ack, seq, fin->seq + 1)});
  ASSERT_EQ(e.socket_of(flow(40001))->state(), TcpState::TimeWait);

  e.now += 31 * second;
  e.pass({});
  ASSERT_NE(e.socket_of(flow(40001)), nullptr);
  EXPECT_EQ(e.socket_of(flow(40001))->state(), TcpState::Closed);
  EXPECT_EQ(e.socket_of(flow(40001))->recv_queue(), 10u);

  ASSERT_EQ(::send(stream, "!", 1, MSG_NOSIGNAL), 1);
  std::string got;
  EXPECT_TRUE(e.run_tasks_until([&] {
    e.pass({});
    return !StreamPeer::read_some(stream, got) && e.table.size() == 0;
  }));
  const auto header_end = got.find('\n');
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_EQ(got.substr(header_end + 1), expected);
}

// The writer stopped after a write error while guest bytes wait: the guest gets a reset before
// the connection and its socket go.
TEST(ConnectionTable, AFailedStreamResetsTheGuestBeforeTheConnectionGoes) {
  Engine e;
  StreamPeer peer(e.config.streams);
  const auto next = e.connect(40001);
  ASSERT_TRUE(next);
  const int stream = e.acked_stream(peer);
  ASSERT_GE(stream, 0);
  ::shutdown(stream, SHUT_RDWR);  // the peer goes away right after its ack

  e.pass({segment(40001, flags::ack | flags::psh, 1001, *next, nt::pattern(10))});
  ASSERT_TRUE(e.run_tasks_until([&] { return e.table.find(1)->to_stream->is_closed(); }));
  const auto sent = e.pass({segment(40001, flags::ack | flags::psh, 1011, *next, nt::pattern(10))});
  EXPECT_TRUE(Engine::to_guest(sent, 40001, flags::rst));
  EXPECT_EQ(e.table.size(), 1u);
  e.pass({});
  EXPECT_EQ(e.table.size(), 0u);
}

// The same with nothing more from the guest, while another connection keeps every pass busy:
// no poll and no event tells of the stopped writer, and the guest still learns of it within
// pump_sweep_interval.
TEST(ConnectionTable, AWriterThatStopsOnAQuietConnectionIsSeenWhileOthersKeepTheLoopBusy) {
  Engine e;
  StreamPeer peer(e.config.streams);
  const auto next = e.connect(40001);
  ASSERT_TRUE(next);
  const int stream = e.acked_stream(peer);
  ASSERT_GE(stream, 0);
  ::shutdown(stream, SHUT_RD);  // writes to the stream fail; it stays open the other way
  e.pass({segment(40001, flags::ack | flags::psh, 1001, *next, nt::pattern(10))});
  // Past the delayed acknowledgement's timer: from here on A's socket has nothing due. The relay
  // has not run yet, so its writer has not tried the stream.
  e.now += 20 * netstack::milliseconds;
  e.pass({});
  e.pass({});
  ASSERT_TRUE(e.run_tasks_until([&] { return e.table.find(1)->to_stream->is_closed(); }));

  const auto busy = e.connect(40002);
  ASSERT_TRUE(busy);
  const netstack::Instant start = e.now;
  bool reset = false;
  for (std::uint32_t i = 0; i < 64 && !reset; ++i) {
    e.now = start + static_cast<netstack::Duration>(i) * pump_sweep_interval / 32;
    const auto sent =
        e.pass({segment(40002, flags::ack | flags::psh, 1001 + 10 * i, *busy, nt::pattern(10))});
    reset = Engine::to_guest(sent, 40001, flags::rst).has_value();
    if (reset) {
      EXPECT_LE(e.now - start, pump_sweep_interval) << i;
    }
  }
  EXPECT_TRUE(reset);
}

// An abort's reset that finds no hardware address keeps the connection until the guest answers
// the ARP request that it causes...
TEST(ConnectionTable, AResetWaitsForTheGuestsHardwareAddress) {
  Engine e;
  ASSERT_TRUE(e.connect(40001));
  e.now += 61 * second;  // the guest's neighbour entry has expired
  auto sent = e.pass({}, {relay::Failed{1}});
  EXPECT_FALSE(Engine::to_guest(sent, 40001));
  EXPECT_EQ(e.table.size(), 1u);
  e.now += second / 2;
  sent = e.pass({nt::arp_frame(
      {.eth = {.dst = nt::gateway_mac, .src = nt::guest_mac, .ethertype = netstack::ethertype::arp},
       .operation = netstack::arp_op::reply,
       .target_mac = nt::gateway_mac})});
  EXPECT_TRUE(Engine::to_guest(sent, 40001, flags::rst));
  EXPECT_EQ(e.table.size(), 0u);
}

// ...but not for ever: here the guest's address lies outside the subnet, so that every answer
// goes to the gateway itself, which nobody resolves.
TEST(ConnectionTable, AResetThatCannotBeSentHoldsTheConnectionAtMostResetGrace) {
  Engine e;
  const nt::Ipv4Spec far{.src = nt::ipv4(198, 51, 100, 7), .dst = to_fake.dst};
  const FlowKey key{{198, 51, 100, 7}, 40001, {10, 212, 0, 9}, 443};
  e.pass({nt::tcp_frame(far, {.src_port = 40001})});
  e.pass({}, {relay::Failed{1}});
  ASSERT_TRUE(e.socket_of(key));
  EXPECT_TRUE(e.socket_of(key)->reset_pending());
  e.now += 2 * second;
  e.pass({});
  EXPECT_EQ(e.table.size(), 1u);
  e.now += second;
  e.pass({});
  EXPECT_EQ(e.table.size(), 0u);
}

}  // namespace
}  // namespace tarnel::engine
