// What a poll serves when most sockets are idle: the interface visits only the sockets that may
// have work, so each operation of the engine between two polls must bring its socket to the next
// poll, sockets with work still go in slot order, and a socket removed leaves no deadline behind.
// (Every poll of the harness is also checked against a walk over all sockets.)
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "netstack/support/harness.hpp"
#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {
namespace {

using namespace testing;

constexpr std::uint8_t syn = tcp_flags::syn, ack = tcp_flags::ack, fin = tcp_flags::fin,
                       rst = tcp_flags::rst, psh = tcp_flags::psh;
constexpr Endpoint server{ipv4(10, 212, 0, 5), 443};
constexpr std::size_t buffer = 8192;
constexpr std::uint32_t guest_iss = 1000;

// Established connections from guest ports 40000, 40001, ..., each socket made as the engine
// makes its guest sockets (keep-alive, Nagle off, listening for exactly that SYN).
struct Idle {
  Gateway gw;
  std::vector<SocketHandle> handles;
  std::vector<std::uint32_t> our_next;  // the gateway's next sequence number, per connection

  explicit Idle(std::size_t count) {
    gw.introduce();
    for (std::size_t i = 0; i < count; ++i) {
      const auto port = static_cast<std::uint16_t>(40000 + i);
      TcpSocket socket(buffer, buffer);
      socket.set_keep_alive(60 * seconds);
      socket.set_nagle(false);
      socket.listen(server, Endpoint{guest_ip, port});
      handles.push_back(gw.sockets.add(std::move(socket)));
      const auto syn_ack = gw.exchange(
          tcp_frame({.dst = server.addr}, {.src_port = port, .seq = guest_iss, .flags = syn}));
      our_next.push_back(syn_ack.empty() ? 0 : decode(syn_ack.back()).seq + 1);
      gw.exchange(segment(i, 0, ack));
    }
  }

  Frame segment(std::size_t i, std::uint32_t offset, std::uint8_t flags, ByteVec payload = {}) {
    return tcp_frame({.dst = server.addr}, {.src_port = static_cast<std::uint16_t>(40000 + i),
                                            .seq = guest_iss + 1 + offset,
                                            .ack = our_next[i],
                                            .flags = flags,
                                            .payload = std::move(payload)});
  }
  TcpSocket& socket(std::size_t i) { return gw.sockets.tcp(handles[i]); }
};

TEST(PollWork, EachEngineOperationBringsItsSocketToTheNextPoll) {
  struct Case {
    const char* name;
    std::function<void(Idle&, std::size_t)> before;  // may exchange frames; the poll after
    std::function<void(TcpSocket&)> operation;
    std::uint8_t flags;  // of the one segment the next poll sends
    std::size_t payload;
  };
  const auto nothing = [](Idle&, std::size_t) {};
  // The guest fills the receive window, and everything it is owed is acknowledged.
  const auto fill_window = [](Idle& idle, std::size_t i) {
    for (std::uint32_t offset = 0; offset < buffer; offset += 1024) {
      idle.gw.device.push(idle.segment(i, offset, ack, pattern(1024)));
    }
    idle.gw.poll();
    idle.gw.advance(20 * milliseconds);
    idle.gw.poll();
    ASSERT_EQ(idle.socket(i).recv_queue(), buffer);
  };
  const std::vector<Case> cases{
      {"send", nothing, [](TcpSocket& s) { s.send(pattern(100)); }, ack | psh, 100},
      {"receive, opening the window", fill_window,
       [](TcpSocket& s) { s.recv_consume(s.recv_front(buffer).size()); }, ack, 0},
      {"close", nothing, [](TcpSocket& s) { s.close(); }, fin | ack, 0},
      {"abort", nothing, [](TcpSocket& s) { s.abort(); }, rst | ack, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Idle idle(20);
    const std::size_t target = 13;
    c.before(idle, target);
    ASSERT_TRUE(idle.gw.poll().empty());
    idle.gw.advance(1);
    c.operation(idle.socket(target));
    const auto out = idle.gw.poll();
    ASSERT_EQ(out.size(), 1u);
    const Decoded d = decode(out[0]);
    EXPECT_EQ(d.dst_port, 40000 + target);
    EXPECT_EQ(d.tcp_flags, c.flags);
    EXPECT_EQ(d.payload.size(), c.payload);
    if (c.flags == ack) {
      EXPECT_GT(d.window, 0);  // the window update
    }
  }
}

TEST(PollWork, SocketsWithWorkAreServedInSlotOrderWhateverTheOrderOfTheirOperations) {
  Idle idle(12);
  for (const std::size_t i : {9u, 2u, 11u, 5u}) idle.socket(i).send(pattern(10));
  std::vector<std::uint16_t> ports;
  for (const Frame& f : idle.gw.poll()) ports.push_back(decode(f).dst_port);
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{40002, 40005, 40009, 40011}));
}

// The keep-alive deadline goes with the socket, or with the setting.
TEST(PollWork, NoDeadlineOutlivesItsSocketOrItsTimer) {
  Idle idle(2);
  EXPECT_EQ(idle.gw.poll_delay(), 60 * seconds);
  idle.socket(0).set_keep_alive(std::nullopt);
  idle.gw.advance(1 * seconds);
  EXPECT_EQ(idle.gw.poll_delay(), 59 * seconds);  // the other connection's
  idle.gw.sockets.remove(idle.handles[1]);
  EXPECT_EQ(idle.gw.poll_delay(), std::nullopt);
  TcpSocket listener(buffer, buffer);
  listener.listen(server);
  EXPECT_EQ(idle.gw.sockets.add(std::move(listener)), idle.handles[1]);  // the same slot
  EXPECT_TRUE(idle.gw.poll().empty());
  EXPECT_EQ(idle.gw.poll_delay(), std::nullopt);
}

}  // namespace
}  // namespace tarnel::netstack
