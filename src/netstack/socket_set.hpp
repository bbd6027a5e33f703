// The socket set: slots that are empty or hold one UDP or one TCP socket. A handle is a slot
// number; `add` takes the lowest empty slot.
//
// Besides the sockets, each slot carries what the interface keeps about it: the egress hold of a
// socket whose next hop had no hardware address, and the key under which a TCP socket sits in
// the demultiplexing index. The index maps a connection's 4-tuple, and a listener's local
// endpoint, to handles. A socket's binding changes by the engine's calls between polls (listen,
// abort, close) and inside the stack (segment arrival, timers), so the interface re-files every
// TCP socket at the start of each poll, which costs one comparison per socket, and re-files a
// socket after each of its segment arrivals and dispatches. A lookup confirms every candidate with
// `TcpSocket::accepts` and picks the lowest slot, so the result is what a scan in slot order
// would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "netstack/tcp/socket.hpp"
#include "netstack/types.hpp"
#include "netstack/udp_socket.hpp"

namespace tarnel::netstack {

using SocketHandle = std::size_t;

enum class SocketKind { Empty, Udp, Tcp };

// A socket whose packet found no hardware address rests until `until`, or until `next_hop`
// has an entry in the neighbour cache.
struct EgressHold {
  Instant until = 0;
  Ipv4Addr next_hop;
};

struct FourTuple {
  Endpoint local;
  Endpoint remote;
  friend constexpr bool operator==(const FourTuple&, const FourTuple&) = default;
};

struct EndpointHash {
  std::size_t operator()(const Endpoint& e) const noexcept;
};
struct FourTupleHash {
  std::size_t operator()(const FourTuple& t) const noexcept;
};

class SocketSet {
 public:
  SocketHandle add(UdpSocket socket);
  SocketHandle add(TcpSocket socket);
  // References stay valid until the next add or remove. Asking for the wrong kind is a program
  // error (std::bad_variant_access).
  UdpSocket& udp(SocketHandle handle);
  const UdpSocket& udp(SocketHandle handle) const;
  TcpSocket& tcp(SocketHandle handle);
  const TcpSocket& tcp(SocketHandle handle) const;
  // Frees the socket and its buffers; sends nothing.
  void remove(SocketHandle handle);

  std::size_t size() const { return slots_.size(); }  // slot count, empty slots included
  std::size_t socket_count() const { return slots_.size() - free_.size(); }
  SocketKind kind(SocketHandle handle) const;

  // ---- the interface's side ----
  std::span<const SocketHandle> udp_handles() const { return udp_handles_; }
  std::optional<EgressHold>& hold(SocketHandle handle) { return slots_[handle].hold; }
  const std::optional<EgressHold>& hold(SocketHandle handle) const { return slots_[handle].hold; }
  void refresh(SocketHandle handle);  // re-files one TCP socket in the index
  void refresh_all();
  // The lowest slot whose TCP socket accepts the segment.
  std::optional<SocketHandle> find_tcp(const TcpSegment& segment) const;

 private:
  enum class IndexKind : std::uint8_t { None, Bound, Listening };
  struct IndexKey {
    IndexKind kind = IndexKind::None;
    FourTuple tuple;  // Listening: only `local`
    friend bool operator==(const IndexKey&, const IndexKey&) = default;
  };
  struct Slot {
    std::variant<std::monostate, UdpSocket, TcpSocket> socket;
    std::optional<EgressHold> hold;
    IndexKey key;
  };

  SocketHandle take_slot();
  static IndexKey key_of(const TcpSocket& socket);
  void unfile(SocketHandle handle);
  void file(SocketHandle handle);

  std::vector<Slot> slots_;
  std::priority_queue<SocketHandle, std::vector<SocketHandle>, std::greater<>> free_;
  std::vector<SocketHandle> udp_handles_;  // ascending
  std::unordered_multimap<FourTuple, SocketHandle, FourTupleHash> bound_;
  std::unordered_multimap<Endpoint, SocketHandle, EndpointHash> listening_;
};

}  // namespace tarnel::netstack
