// Two interfaces on one link: a host stack connects through the gateway, over a clean link and
// over impaired ones, and every byte arrives once and in order. This exercises the harness itself
// (virtual clock, impaired link, resolution on both ends) as much as the stacks.
#include <gtest/gtest.h>

#include "netstack/support/harness.hpp"
#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack {
namespace {

using namespace testing;

constexpr Endpoint server{ipv4(10, 212, 0, 5), 80};
constexpr Endpoint client{guest_ip, 40000};

struct Transfer {
  StackPair pair;
  SocketHandle listener, connector;
  ByteVec upload = pattern(50'000, 1), download = pattern(70'000, 2);
  ByteVec got_up, got_down;
  std::size_t sent_up = 0, sent_down = 0;

  Transfer(std::uint64_t seed, Impairments impairments) : pair(seed, impairments) {
    TcpSocket l(65'536, 65'536);
    EXPECT_TRUE(l.listen(server));
    listener = pair.a.sockets.add(std::move(l));
    TcpSocket c(65'536, 65'536);
    EXPECT_TRUE(c.connect(client, server));
    connector = pair.b.sockets.add(std::move(c));
  }

  static void pump(TcpSocket& socket, const ByteVec& out, std::size_t& sent, ByteVec& in) {
    if (sent < out.size()) {
      sent += socket.send(std::span(out).subspan(sent));
    }
    while (socket.recv_queue() > 0) {
      const auto front = socket.recv_front(socket.recv_queue());
      in.insert(in.end(), front.begin(), front.end());
      socket.recv_consume(front.size());
    }
  }

  bool done() {
    pump(pair.a.sockets.tcp(listener), download, sent_down, got_up);
    pump(pair.b.sockets.tcp(connector), upload, sent_up, got_down);
    return got_up.size() >= upload.size() && got_down.size() >= download.size();
  }
};

TEST(StackPair, ConnectsThroughTheGatewayAndMovesBytesBothWays) {
  Transfer t(1, {});
  EXPECT_TRUE(t.pair.run_until([&t] { return t.done(); }));
  EXPECT_EQ(t.got_up, t.upload);
  EXPECT_EQ(t.got_down, t.download);
  EXPECT_EQ(t.pair.a.iface.drops().total(), 0u);
  EXPECT_EQ(t.pair.b.iface.drops().total(), 0u);
}

TEST(StackPair, ImpairedLinksStillDeliverEveryByteInOrder) {
  const Impairments impairments{.drop = 0.03, .duplicate = 0.02, .reorder = 0.03, .corrupt = 0.01};
  for (const std::uint64_t seed : {11ull, 12ull, 13ull}) {
    Transfer t(seed, impairments);
    SCOPED_TRACE(t.pair.seed_note());
    EXPECT_TRUE(t.pair.run_until([&t] { return t.done(); }));
    EXPECT_EQ(t.got_up, t.upload);
    EXPECT_EQ(t.got_down, t.download);
    const auto& up = t.pair.b_to_a.stats();
    const auto& down = t.pair.a_to_b.stats();
    EXPECT_GT(up.dropped + down.dropped, 0u);
    EXPECT_GT(up.reordered + down.reordered, 0u);
    EXPECT_GT(up.duplicated + down.duplicated, 0u);
    std::printf("seed %llu: carried %llu, dropped %llu, corrupted %llu, virtual time %.3f s\n",
                static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(up.carried + down.carried),
                static_cast<unsigned long long>(up.dropped + down.dropped),
                static_cast<unsigned long long>(up.corrupted + down.corrupted),
                static_cast<double>(t.pair.clock.now - test_epoch) / 1e6);
  }
}

}  // namespace
}  // namespace tarnel::netstack
