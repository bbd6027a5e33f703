// The socket set: slots that are empty or hold one UDP or one TCP socket. A handle is a slot
// number; `add` takes the lowest empty slot.
//
// Besides the sockets, each slot carries what the interface keeps about it: the egress hold of a
// socket whose next hop had no hardware address, and the key under which a TCP socket sits in
// the demultiplexing index. The index maps a connection's 4-tuple, and a listener's local
// endpoint, to handles; a socket filed while CLOSED goes on a short list of its own.
//
// How sockets are filed:
// - A socket is filed when it is added.
// - It is re-filed after each of its segment arrivals, which is where it takes on a binding
//   (LISTEN to SYN-RECEIVED, and back on a reset).
// - Nothing else re-files it: every other move goes towards CLOSED (the stack's own in dispatch,
//   time-outs and TIME-WAIT to CLOSED; the engine's abort() and close() between polls).
// - A stale entry left behind costs nothing: every candidate is confirmed with
//   `TcpSocket::accepts`.
// - The lowest accepting slot wins, as a scan in slot order would give.
// - A listen() or connect() on a socket filed while CLOSED is found on the short list, scanned
//   when the index has no taker.
// - Not seen: a socket filed with one binding and given another between two polls, without being
//   removed.
//
// Which sockets a poll visits, so that idle ones cost nothing:
// - Every TCP socket added is attached to the set's wake list and woken; from then on each of its
//   public operations but dispatch wakes it again (segment arrival included).
// - After visiting a TCP socket, the interface records its deadline: when it next needs a poll
//   (its poll_at, or the end of its hold), or none. The deadlines are kept in a heap, so the
//   earliest is at hand for the poll delay.
// - A poll's egress takes the woken sockets and those whose deadline has come, and visits them
//   in slot order. A socket neither woken nor due has nothing to send: its state has not changed
//   since its deadline was worked out, and no timer of it has expired.
// - The list of held sockets is checked at every egress: a hold also ends when the next hop's
//   hardware address arrives.
// - UDP sockets (the DNS socket) are few and visited at every poll.
// - The TCP sockets visited are also kept for the owner (take_visited), so that it too can look
//   only at the sockets a poll may have changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "netstack/deadline_heap.hpp"
#include "netstack/tcp/socket.hpp"
#include "netstack/types.hpp"
#include "netstack/udp_socket.hpp"
#include "netstack/wake_list.hpp"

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

  // The TCP sockets polls have visited since the last call, each once, in no order: every socket
  // whose state, buffers or timers a poll may have changed (a segment arrived, a timer ran, it
  // sent). A handle may name a socket removed since, or another one added in its slot later.
  void take_visited(std::vector<SocketHandle>& out);

  // ---- the interface's side ----
  std::span<const SocketHandle> udp_handles() const { return udp_handles_; }
  const std::optional<EgressHold>& hold(SocketHandle handle) const { return slots_[handle].hold; }
  void hold_back(SocketHandle handle, EgressHold hold);
  void clear_hold(SocketHandle handle) { slots_[handle].hold.reset(); }
  // Every socket with a hold, each once, ascending.
  std::span<const SocketHandle> held();

  // Appends the sockets woken since the last call and those whose deadline is at or before
  // `now`, in no order and perhaps twice; the handle of a socket removed since may be among them.
  void take_work(Instant now, std::vector<SocketHandle>& out);
  // Woken and not yet taken.
  std::span<const SocketHandle> woken() const { return wake_list_->handles(); }
  void set_deadline(SocketHandle handle, std::optional<Instant> at) { deadlines_.set(handle, at); }
  std::optional<Instant> earliest_deadline() const { return deadlines_.earliest(); }
  void refresh(SocketHandle handle);  // re-files one TCP socket in the index
  // Notes a TCP socket that a poll visited, for take_visited.
  void mark_visited(SocketHandle handle);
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
    std::size_t closed_pos = no_pos;  // where in closed_, when filed as CLOSED
  };
  static constexpr std::size_t no_pos = static_cast<std::size_t>(-1);

  SocketHandle take_slot();
  static IndexKey key_of(const TcpSocket& socket);
  void unfile(SocketHandle handle);
  void file(SocketHandle handle);

  std::vector<Slot> slots_;
  std::priority_queue<SocketHandle, std::vector<SocketHandle>, std::greater<>> free_;
  std::vector<SocketHandle> udp_handles_;  // ascending
  std::unordered_multimap<FourTuple, SocketHandle, FourTupleHash> bound_;
  std::unordered_multimap<Endpoint, SocketHandle, EndpointHash> listening_;
  std::vector<SocketHandle> closed_;  // TCP sockets filed while CLOSED, in no order
  // Where the TCP sockets point: it stays put when the set moves.
  std::unique_ptr<WakeList> wake_list_ = std::make_unique<WakeList>();
  DeadlineHeap deadlines_;
  std::vector<SocketHandle> held_;  // may also name sockets whose hold has ended
  // Marked by slot, and kept when a slot is emptied, so that a slot is on visited_ at most once
  // however often it is reused: the list stays bounded for an owner that never takes it.
  std::vector<SocketHandle> visited_;
  std::vector<bool> visited_mark_;
};

}  // namespace tarnel::netstack
