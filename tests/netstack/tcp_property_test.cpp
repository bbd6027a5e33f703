// Two of our own stacks exchange data both ways over a seeded impaired link (drop, duplicate,
// reorder, corrupt), for many seeds. Every seed must deliver the exact bytes each way and end with
// an orderly close. The gateway end listens; the host end connects. Bounded in rounds and in
// virtual time; a failing seed is printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netstack/rng.hpp"
#include "netstack/support/harness.hpp"
#include "netstack/tcp/socket.hpp"

namespace tarnel::netstack::testing {
namespace {

constexpr std::uint16_t server_port = 8080;

std::vector<std::uint8_t> stream_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  Rng rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng.next_u64());
  return out;
}

// How the two applications behave.
struct Shape {
  const char* name;
  std::size_t server_rx_buffer = 65536;
  std::size_t server_read_limit = SIZE_MAX;  // bytes the server takes per round
  bool server_waits_for_fin = false;         // closes only after the client's FIN (half close)
};

// One side's application: writes its stream as room allows, reads what arrives (up to a limit
// per round), and closes once everything is written (and, if asked, the peer has closed).
struct App {
  std::vector<std::uint8_t> to_send;
  std::size_t read_limit = SIZE_MAX;
  bool waits_for_fin = false;
  std::size_t written = 0;
  std::vector<std::uint8_t> received;
  bool closed = false;

  void pump(TcpSocket& s) {
    if (s.state() == TcpState::Established || s.state() == TcpState::CloseWait) {
      std::span<const std::uint8_t> rest(to_send.data() + written, to_send.size() - written);
      written += s.send(rest);
    }
    std::size_t budget = read_limit;
    for (int i = 0; i < 4 && s.recv_queue() > 0 && budget > 0; ++i) {
      auto front = s.recv_front(std::min(budget, s.recv_queue()));
      received.insert(received.end(), front.begin(), front.end());
      s.recv_consume(front.size());
      budget -= front.size();
    }
    bool can_close = waits_for_fin
                         ? s.state() == TcpState::CloseWait
                         : (s.state() == TcpState::Established || s.state() == TcpState::CloseWait);
    if (!closed && can_close && written == to_send.size()) {
      s.close();
      closed = true;
    }
  }
};

bool finished(TcpState s) { return s == TcpState::Closed || s == TcpState::TimeWait; }

struct Outcome {
  bool completed = false;
  std::string detail;
  std::uint64_t faults = 0;  // frames the links dropped, duplicated, reordered or corrupted
};

Outcome run_seed(std::uint64_t seed, Impairments impairments, const Shape& shape = {"plain"}) {
  StackPair pair(seed, impairments, gateway_config(seed), host_config(guest_ip, guest_mac, ~seed));
  const Endpoint server{gateway_ip, server_port};
  const Endpoint client{guest_ip, static_cast<std::uint16_t>(40000 + seed % 20000)};
  TcpSocket listener(shape.server_rx_buffer, 65536);
  listener.listen(server);
  listener.set_nagle(false);
  const SocketHandle a = pair.a.sockets.add(std::move(listener));
  TcpSocket connector(65536, 65536);
  connector.connect(client, server, static_cast<std::uint32_t>(seed * 2654435761u));
  const SocketHandle b = pair.b.sockets.add(std::move(connector));

  App server_app{stream_bytes(30000 + seed * 997 % 90000, seed), shape.server_read_limit,
                 shape.server_waits_for_fin};
  App client_app{stream_bytes(20000 + seed * 1409 % 70000, seed + 1000)};
  auto done = [&] {
    TcpSocket& sa = pair.a.sockets.tcp(a);
    TcpSocket& sb = pair.b.sockets.tcp(b);
    server_app.pump(sa);
    client_app.pump(sb);
    return finished(sa.state()) && finished(sb.state()) && sa.recv_queue() == 0 &&
           sb.recv_queue() == 0;
  };
  Outcome out;
  out.completed = pair.run_until(done, 400'000, 900 * seconds);
  const TcpSocket& sa = pair.a.sockets.tcp(a);
  const TcpSocket& sb = pair.b.sockets.tcp(b);
  bool orderly = sa.state() == TcpState::TimeWait || sb.state() == TcpState::TimeWait;
  out.completed = out.completed && orderly && server_app.received == client_app.to_send &&
                  client_app.received == server_app.to_send;
  out.detail = pair.seed_note() + " (" + shape.name + "): server " + to_string(sa.state()) +
               " got " + std::to_string(server_app.received.size()) + "/" +
               std::to_string(client_app.to_send.size()) + ", client " + to_string(sb.state()) +
               " got " + std::to_string(client_app.received.size()) + "/" +
               std::to_string(server_app.to_send.size());
  for (const VirtualImpairedLink* link : {&pair.a_to_b, &pair.b_to_a}) {
    const VirtualImpairedLink::Stats& st = link->stats();
    out.faults += st.dropped + st.duplicated + st.reordered + st.corrupted;
  }
  return out;
}

TEST(TcpProperty, CleanLinkTransfersBothWays) {
  Outcome o = run_seed(7, Impairments{});
  EXPECT_TRUE(o.completed) << o.detail;
}

TEST(TcpProperty, ImpairedLinkTransfersBothWaysForEverySeed) {
  const Impairments impairments{.drop = 0.04, .duplicate = 0.03, .reorder = 0.05, .corrupt = 0.02};
  int failures = 0;
  std::uint64_t faults = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    Outcome o = run_seed(seed, impairments);
    faults += o.faults;
    if (!o.completed) {
      ADD_FAILURE() << o.detail;
      if (++failures >= 5) break;
    }
  }
  EXPECT_GT(faults, 1000u);  // the link really did get in the way
}

TEST(TcpProperty, HalfCloseAndSlowReaderForEverySeed) {
  const Impairments impairments{.drop = 0.04, .duplicate = 0.03, .reorder = 0.05, .corrupt = 0.02};
  const Shape shapes[] = {
      {"half close", 65536, SIZE_MAX, true},
      {"slow reader, small buffer", 4096, 1000, true},
  };
  for (const Shape& shape : shapes) {
    int failures = 0;
    for (std::uint64_t seed = 1000; seed < 1060; ++seed) {
      Outcome o = run_seed(seed, impairments, shape);
      if (!o.completed) {
        ADD_FAILURE() << o.detail;
        if (++failures >= 3) break;
      }
    }
  }
}

TEST(TcpProperty, HeavyLossStillCompletes) {
  const Impairments impairments{.drop = 0.2, .duplicate = 0.05, .reorder = 0.1, .corrupt = 0.05};
  for (std::uint64_t seed = 500; seed < 540; ++seed) {
    Outcome o = run_seed(seed, impairments);
    EXPECT_TRUE(o.completed) << o.detail;
  }
}

}  // namespace
}  // namespace tarnel::netstack::testing
