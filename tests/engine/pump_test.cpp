// The pump against real stack sockets: a guest-side socket of ours (the gateway end of a
// StackPair, made as the engine makes one for an intercepted connection) driven into each TCP
// state by a host stack at the other end, then pumped once. And the pending bytes it takes from.

#include "engine/pump.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <ostream>
#include <string>

#include "engine/connections.hpp"
#include "engine/pending_bytes.hpp"
#include "netstack/support/harness.hpp"

namespace tarnel::engine {
namespace {

using netstack::Endpoint;
using netstack::SocketHandle;
using netstack::TcpSocket;
using netstack::TcpState;
using netstack::testing::StackPair;

const Endpoint server{netstack::Ipv4Addr{{10, 212, 0, 7}}, 443};
const Endpoint client{netstack::testing::guest_ip, 40000};

struct Link {
  StackPair pair{1, {}};
  SocketHandle guest_socket = 0;  // ours, as open_connection makes it
  SocketHandle host_socket = 0;   // the guest kernel's stand-in

  Link() {
    const FlowKey flow{client.addr, client.port, server.addr, server.port};
    guest_socket = pair.a.sockets.add(make_guest_socket(flow));
    TcpSocket theirs(tcp_buffer_size, tcp_buffer_size);
    theirs.connect(client, server, 1000);
    host_socket = pair.b.sockets.add(std::move(theirs));
  }
  TcpSocket& ours() { return pair.a.sockets.tcp(guest_socket); }
  bool pump(Connection& conn) { return pump_connection(conn, ours(), pair.clock.now); }
  TcpSocket& theirs() { return pair.b.sockets.tcp(host_socket); }
  // Rounds at the current time come first: the pair's run_until moves the clock to the next
  // deadline as soon as a round leaves both ends idle, before it looks at `done` again, and our
  // socket's keep-alive would then carry the pair a whole interval past the state it waits for.
  bool run_until(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      if (!pair.round()) break;
    }
    return pair.run_until(done, 100'000);
  }
  bool ours_in(TcpState s) {
    return run_until([&] { return ours().state() == s; });
  }
  void poll_both_then_carry() {
    auto& p = pair;
    p.a.iface.poll(p.clock.now, p.a.device, p.a.sockets);
    p.b.iface.poll(p.clock.now, p.b.device, p.b.sockets);
    p.a_to_b.carry(p.a.device, p.b.device);
    p.b_to_a.carry(p.b.device, p.a.device);
    p.a.iface.poll(p.clock.now, p.a.device, p.a.sockets);
  }
  // Host bytes that have reached our receive buffer.
  bool send_from_host(std::size_t n) {
    const std::size_t before = ours().recv_queue();
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    if (theirs().send(bytes) != n) return false;
    return run_until([&] { return ours().recv_queue() == before + n; });
  }

  // Drives our socket into `target`; CLOSED by our abort, or by the guest's reset.
  bool drive(TcpState target, bool guest_resets = false) {
    switch (target) {
      case TcpState::Listen:
        return true;
      case TcpState::SynReceived:
        return ours_in(TcpState::SynReceived);
      case TcpState::Established:
        return run_until([&] {
          return ours().state() == TcpState::Established &&
                 theirs().state() == TcpState::Established;
        });
      case TcpState::CloseWait:
        if (!drive(TcpState::Established)) return false;
        theirs().close();
        return ours_in(TcpState::CloseWait);
      case TcpState::LastAck:
        if (!drive(TcpState::CloseWait)) return false;
        ours().close();
        return ours().state() == TcpState::LastAck;
      case TcpState::FinWait1:
        if (!drive(TcpState::Established)) return false;
        ours().close();
        return ours().state() == TcpState::FinWait1;
      case TcpState::FinWait2:
        return drive(TcpState::FinWait1) && ours_in(TcpState::FinWait2);
      case TcpState::Closing:
        // Both FINs cross: each end sends its FIN before it sees the other's.
        if (!drive(TcpState::Established)) return false;
        ours().close();
        theirs().close();
        poll_both_then_carry();
        return ours().state() == TcpState::Closing;
      case TcpState::TimeWait:
        if (!drive(TcpState::FinWait2)) return false;
        theirs().close();
        return ours_in(TcpState::TimeWait);
      case TcpState::Closed:
        if (!drive(TcpState::Established)) return false;
        if (!guest_resets) {
          ours().abort();  // its reset waits for the next poll
          return true;
        }
        theirs().abort();
        return ours_in(TcpState::Closed);
      default:
        return false;
    }
  }
};

// A connection record around a channel and a budget the test can watch.
struct Record {
  explicit Record(std::size_t capacity = to_stream_capacity) {
    auto [sender, receiver] = runtime::bounded_channel<Chunk>(capacity);
    conn.to_stream = std::move(sender);
    chunks.emplace(std::move(receiver));
    conn.budget = std::make_shared<runtime::Semaphore>(budget_permits);
  }
  // Pending bytes as the relay would have reported them: their permits are taken.
  void report(std::size_t n) {
    conn.budget = std::make_shared<runtime::Semaphore>(budget_permits - n);
    conn.pending.push_back(Chunk(n, 0x5A));
  }
  std::vector<std::size_t> chunk_sizes() {
    std::vector<std::size_t> sizes;
    while (auto chunk = chunks->try_recv()) sizes.push_back(chunk->size());
    return sizes;
  }
  Connection conn;
  std::optional<runtime::Receiver<Chunk>> chunks;
};

struct Row {
  TcpState state;
  bool guest_done_passed_on;  // (a): the sender is released once the receive buffer is empty
  bool pending_moves;         // (b)
  TcpState after_close;       // (c)
  bool finished;              // (d)
  std::string name;
  bool guest_resets = false;  // CLOSED by the guest's reset rather than by our abort
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PumpTable : public ::testing::TestWithParam<Row> {};

TEST_P(PumpTable, EndOfGuestDataAndFinishedFollowTheState) {
  Link link;
  ASSERT_TRUE(link.drive(GetParam().state, GetParam().guest_resets));
  Record record;
  const bool finished = link.pump(record.conn);
  EXPECT_EQ(!record.conn.to_stream.has_value(), GetParam().guest_done_passed_on);
  EXPECT_EQ(finished, GetParam().finished);
  EXPECT_FALSE(record.conn.closed);
}

TEST_P(PumpTable, PendingBytesMoveOnlyWhereTheGuestCanBeSentTo) {
  Link link;
  ASSERT_TRUE(link.drive(GetParam().state, GetParam().guest_resets));
  Record record;
  record.report(1000);
  link.pump(record.conn);
  EXPECT_EQ(record.conn.pending.size(), GetParam().pending_moves ? 0u : 1000u);
  EXPECT_EQ(record.conn.budget->available(), budget_permits - record.conn.pending.size());
}

TEST_P(PumpTable, EofWithNothingPendingClosesTheSocketOnce) {
  Link link;
  ASSERT_TRUE(link.drive(GetParam().state, GetParam().guest_resets));
  Record record;
  record.conn.stream_eof = true;
  link.pump(record.conn);
  EXPECT_TRUE(record.conn.closed);
  EXPECT_EQ(link.ours().state(), GetParam().after_close);
}

INSTANTIATE_TEST_SUITE_P(
    States, PumpTable,
    ::testing::Values(
        // Not finished before the poll that sends the reset of our abort.
        Row{TcpState::Closed, true, false, TcpState::Closed, false, "closed_reset_unsent"},
        Row{TcpState::Closed, true, false, TcpState::Closed, true, "closed_by_guest", true},
        // The stack dropped the SYN, or the guest reset the handshake.
        Row{TcpState::Listen, false, false, TcpState::Closed, true, "listen"},
        Row{TcpState::SynReceived, false, false, TcpState::FinWait1, false, "syn_received"},
        Row{TcpState::Established, false, true, TcpState::FinWait1, false, "established"},
        Row{TcpState::FinWait1, false, false, TcpState::FinWait1, false, "fin_wait_1"},
        Row{TcpState::FinWait2, false, false, TcpState::FinWait2, false, "fin_wait_2"},
        Row{TcpState::CloseWait, true, true, TcpState::LastAck, false, "close_wait"},
        Row{TcpState::Closing, true, false, TcpState::Closing, false, "closing"},
        Row{TcpState::LastAck, true, false, TcpState::LastAck, false, "last_ack"},
        Row{TcpState::TimeWait, true, false, TcpState::TimeWait, true, "time_wait"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(Pump, BytesOverTheWrapPointGoAsTwoChunks) {
  Link link;
  ASSERT_TRUE(link.drive(TcpState::Established));
  Record record;
  ASSERT_TRUE(link.send_from_host(200'000));
  link.pump(record.conn);
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
  ASSERT_TRUE(link.send_from_host(100'000));
  link.pump(record.conn);
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{62144, 37856}));
  EXPECT_EQ(link.ours().recv_queue(), 0u);
}

TEST(Pump, AFullChannelLeavesTheBytesInTheReceiveBuffer) {
  Link link;
  ASSERT_TRUE(link.drive(TcpState::Established));
  Record record(2);
  ASSERT_TRUE(link.send_from_host(200'000));
  link.pump(record.conn);
  EXPECT_EQ(link.ours().recv_queue(), 200'000u - 2 * 65536);
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{65536, 65536}));
  link.pump(record.conn);  // the next pass goes on from the same place
  EXPECT_EQ(link.ours().recv_queue(), 0u);
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{65536, 3392}));
}

TEST(Pump, TheGuestsFinWhileTheChannelIsFullKeepsTheSenderUntilTheBufferIsEmpty) {
  Link link;
  ASSERT_TRUE(link.drive(TcpState::Established));
  Record record(1);
  ASSERT_TRUE(link.send_from_host(100'000));
  link.theirs().close();
  ASSERT_TRUE(link.ours_in(TcpState::CloseWait));
  link.pump(record.conn);
  EXPECT_TRUE(record.conn.to_stream.has_value());
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{65536}));
  link.pump(record.conn);
  EXPECT_FALSE(record.conn.to_stream.has_value());
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{100'000 - 65536}));
}

// Our side closes first and the guest's FIN follows 100,000 bytes that no pump has taken yet.
bool in_time_wait_with_bytes_waiting(Link& link) {
  if (!link.drive(TcpState::Established) || !link.send_from_host(100'000)) return false;
  link.ours().close();
  if (!link.ours_in(TcpState::FinWait2)) return false;
  link.theirs().close();
  return link.ours_in(TcpState::TimeWait);
}

// TIME-WAIT is not waited out, but a connection there is finished only once every byte the guest
// sent has gone onto the channel.
TEST(Pump, TimeWaitWithBytesLeftIsFinishedOnlyOnceTheyAreHandedOn) {
  Link link;
  ASSERT_TRUE(in_time_wait_with_bytes_waiting(link));
  Record record(1);
  EXPECT_FALSE(link.pump(record.conn));
  EXPECT_TRUE(record.conn.to_stream.has_value());
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{65536}));
  EXPECT_TRUE(link.pump(record.conn));
  EXPECT_FALSE(record.conn.to_stream.has_value());
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{100'000 - 65536}));
}

// The stack's TIME-WAIT ends in CLOSED with the unread bytes kept: they still go onto the channel
// before the connection is finished.
TEST(Pump, BytesLeftWhenTimeWaitRunsOutAreHandedOnFirst) {
  Link link;
  ASSERT_TRUE(in_time_wait_with_bytes_waiting(link));
  Record record(1);
  EXPECT_FALSE(link.pump(record.conn));
  const netstack::Instant time_wait_from = link.pair.clock.now;
  ASSERT_TRUE(link.ours_in(TcpState::Closed));
  EXPECT_GE(link.pair.clock.now - time_wait_from, 30 * netstack::testing::seconds);
  EXPECT_FALSE(link.pump(record.conn));  // the channel is still full
  EXPECT_EQ(link.ours().recv_queue(), 100'000u - 65536);
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{65536}));
  EXPECT_TRUE(link.pump(record.conn));
  EXPECT_FALSE(record.conn.to_stream.has_value());
  EXPECT_EQ(record.chunk_sizes(), (std::vector<std::size_t>{100'000 - 65536}));
}

// The abort's reset goes out at the poll after the pump; the connection is finished only after it.
// The guest may have nothing more to send and only wait for an answer: it learns at once that
// the bytes it sent were refused, not only when it next sends.
TEST(Pump, AClosedChannelAbortsEvenWithNoBytesWaiting) {
  Link link;
  ASSERT_TRUE(link.drive(TcpState::Established));
  Record record;
  record.chunks.reset();  // the writer gave up: the channel is closed
  EXPECT_FALSE(link.pump(record.conn));
  EXPECT_TRUE(record.conn.closed);
  EXPECT_FALSE(record.conn.to_stream);
  EXPECT_EQ(link.ours().state(), TcpState::Closed);
  auto& gateway = link.pair.a;
  gateway.iface.poll(link.pair.clock.now, gateway.device, gateway.sockets);
  const auto sent = gateway.device.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(netstack::testing::decode(sent[0]).tcp_flags & 0x04, 0x04);
  EXPECT_TRUE(link.pump(record.conn));
}

TEST(Pump, EveryByteMovedGivesItsPermitBack) {
  Link link;
  ASSERT_TRUE(link.drive(TcpState::Established));
  Record record;
  record.report(budget_permits);  // more than the send buffer holds
  link.pump(record.conn);
  EXPECT_EQ(record.conn.pending.size(), budget_permits - tcp_buffer_size);
  EXPECT_EQ(record.conn.budget->available(), tcp_buffer_size);
  record.conn.stream_eof = true;
  link.pump(record.conn);
  EXPECT_FALSE(record.conn.closed);  // the close waits until everything reached the socket
}

TEST(PendingBytes, FrontPieceIsTheRestOfTheOldestChunk) {
  PendingBytes pending;
  pending.push_back({1, 2, 3});
  pending.push_back({});
  pending.push_back({4, 5});
  EXPECT_EQ(pending.size(), 5u);
  EXPECT_EQ(pending.front_piece().size(), 3u);
  pending.pop_front(2);
  ASSERT_EQ(pending.front_piece().size(), 1u);
  EXPECT_EQ(pending.front_piece()[0], 3);
  pending.pop_front(2);
  ASSERT_EQ(pending.front_piece().size(), 1u);
  EXPECT_EQ(pending.front_piece()[0], 5);
  pending.pop_front(1);
  EXPECT_TRUE(pending.empty());
  EXPECT_TRUE(pending.front_piece().empty());
}

}  // namespace
}  // namespace tarnel::engine
