#include "netstack/socket_set.hpp"

#include <algorithm>

#include "netstack/rng.hpp"

namespace tarnel::netstack {

namespace {

// Endpoints that differ in one port bit land far apart.
std::size_t mix(std::size_t seed, std::uint64_t value) {
  return static_cast<std::size_t>(mix64(seed ^ (value + 0x9E3779B97F4A7C15ull)));
}

std::uint64_t endpoint_bits(const Endpoint& e) {
  return (std::uint64_t{e.addr.to_u32()} << 16) | e.port;
}

}  // namespace

std::size_t EndpointHash::operator()(const Endpoint& e) const noexcept {
  return mix(0, endpoint_bits(e));
}

std::size_t FourTupleHash::operator()(const FourTuple& t) const noexcept {
  return mix(mix(0, endpoint_bits(t.local)), endpoint_bits(t.remote));
}

SocketHandle SocketSet::take_slot() {
  if (!free_.empty()) {
    const SocketHandle handle = free_.top();
    free_.pop();
    return handle;
  }
  slots_.emplace_back();
  return slots_.size() - 1;
}

SocketHandle SocketSet::add(UdpSocket socket) {
  const SocketHandle handle = take_slot();
  slots_[handle] = Slot{};
  slots_[handle].socket.emplace<UdpSocket>(std::move(socket));
  udp_handles_.insert(std::upper_bound(udp_handles_.begin(), udp_handles_.end(), handle), handle);
  return handle;
}

SocketHandle SocketSet::add(TcpSocket socket) {
  const SocketHandle handle = take_slot();
  slots_[handle] = Slot{};
  TcpSocket& tcp = slots_[handle].socket.emplace<TcpSocket>(std::move(socket));
  tcp.attach(wake_list_.get(), handle);
  wake_list_->wake(handle);
  file(handle);
  return handle;
}

UdpSocket& SocketSet::udp(SocketHandle handle) {
  return std::get<UdpSocket>(slots_.at(handle).socket);
}
const UdpSocket& SocketSet::udp(SocketHandle handle) const {
  return std::get<UdpSocket>(slots_.at(handle).socket);
}

TcpSocket& SocketSet::tcp(SocketHandle handle) {
  return std::get<TcpSocket>(slots_.at(handle).socket);
}
const TcpSocket& SocketSet::tcp(SocketHandle handle) const {
  return std::get<TcpSocket>(slots_.at(handle).socket);
}

void SocketSet::remove(SocketHandle handle) {
  Slot& slot = slots_.at(handle);
  if (std::holds_alternative<std::monostate>(slot.socket)) return;
  if (std::holds_alternative<UdpSocket>(slot.socket)) {
    udp_handles_.erase(std::lower_bound(udp_handles_.begin(), udp_handles_.end(), handle));
  } else {
    unfile(handle);
    set_deadline(handle, std::nullopt);
  }
  slot = Slot{};
  free_.push(handle);
}

SocketKind SocketSet::kind(SocketHandle handle) const {
  const auto& socket = slots_.at(handle).socket;
  if (std::holds_alternative<UdpSocket>(socket)) return SocketKind::Udp;
  if (std::holds_alternative<TcpSocket>(socket)) return SocketKind::Tcp;
  return SocketKind::Empty;
}

void SocketSet::hold_back(SocketHandle handle, EgressHold hold) {
  slots_[handle].hold = hold;
  held_.push_back(handle);
}

std::span<const SocketHandle> SocketSet::held() {
  if (held_.empty()) return {};
  std::erase_if(held_, [this](SocketHandle handle) {
    return handle >= slots_.size() || !slots_[handle].hold;
  });
  std::sort(held_.begin(), held_.end());
  held_.erase(std::unique(held_.begin(), held_.end()), held_.end());
  return held_;
}

void SocketSet::take_work(Instant now, std::vector<SocketHandle>& out) {
  const auto woken = wake_list_->handles();
  out.insert(out.end(), woken.begin(), woken.end());
  wake_list_->clear();
  deadlines_.due(now, out);
}

void SocketSet::mark_visited(SocketHandle handle) {
  if (handle >= visited_mark_.size()) visited_mark_.resize(slots_.size());
  if (visited_mark_[handle]) return;
  visited_mark_[handle] = true;
  visited_.push_back(handle);
}

void SocketSet::take_visited(std::vector<SocketHandle>& out) {
  for (const SocketHandle handle : visited_) visited_mark_[handle] = false;
  out.insert(out.end(), visited_.begin(), visited_.end());
  visited_.clear();
}

SocketSet::IndexKey SocketSet::key_of(const TcpSocket& socket) {
  const auto local = socket.local_endpoint();
  if (!local) return {};
  if (socket.state() == TcpState::Listen) return {IndexKind::Listening, {*local, {}}};
  const auto remote = socket.remote_endpoint();
  if (socket.state() == TcpState::Closed || !remote) return {};
  return {IndexKind::Bound, {*local, *remote}};
}

void SocketSet::unfile(SocketHandle handle) {
  Slot& slot = slots_[handle];
  auto erase_from = [handle](auto& map, const auto& map_key) {
    auto [first, last] = map.equal_range(map_key);
    for (auto it = first; it != last; ++it) {
      if (it->second == handle) {
        map.erase(it);
        return;
      }
    }
  };
  if (slot.key.kind == IndexKind::Bound) erase_from(bound_, slot.key.tuple);
  if (slot.key.kind == IndexKind::Listening) erase_from(listening_, slot.key.tuple.local);
  if (slot.closed_pos != no_pos) {
    const SocketHandle moved = closed_.back();
    closed_[slot.closed_pos] = moved;
    slots_[moved].closed_pos = slot.closed_pos;
    closed_.pop_back();
    slot.closed_pos = no_pos;
  }
  slot.key = {};
}

void SocketSet::file(SocketHandle handle) {
  Slot& slot = slots_[handle];
  const IndexKey key = key_of(std::get<TcpSocket>(slot.socket));
  if (key.kind == IndexKind::Bound) bound_.emplace(key.tuple, handle);
  if (key.kind == IndexKind::Listening) listening_.emplace(key.tuple.local, handle);
  if (key.kind == IndexKind::None) {
    slot.closed_pos = closed_.size();
    closed_.push_back(handle);
  }
  slot.key = key;
}

void SocketSet::refresh(SocketHandle handle) {
  Slot& slot = slots_[handle];
  if (!std::holds_alternative<TcpSocket>(slot.socket)) return;
  if (key_of(std::get<TcpSocket>(slot.socket)) == slot.key) return;
  unfile(handle);
  file(handle);
}

std::optional<SocketHandle> SocketSet::find_tcp(const TcpSegment& segment) const {
  std::optional<SocketHandle> best;
  auto consider = [&](SocketHandle handle) {
    if (best && *best <= handle) return;
    if (std::get<TcpSocket>(slots_[handle].socket).accepts(segment)) best = handle;
  };
  const FourTuple tuple{segment.dst, segment.src};
  for (auto [it, last] = bound_.equal_range(tuple); it != last; ++it) consider(it->second);
  const bool may_listen = (segment.flags & (tcp_flags::ack | tcp_flags::rst)) == 0;
  if (may_listen) {
    for (auto [it, last] = listening_.equal_range(segment.dst); it != last; ++it) {
      consider(it->second);
    }
    const Endpoint any_addr{ipv4_unspecified, segment.dst.port};
    for (auto [it, last] = listening_.equal_range(any_addr); it != last; ++it) {
      consider(it->second);
    }
  }
  if (!best) {
    for (const SocketHandle handle : closed_) consider(handle);
  }
  return best;
}

}  // namespace tarnel::netstack
