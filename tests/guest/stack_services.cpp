#include "guest/stack_services.hpp"

#include <algorithm>
#include <array>

#include "guest/pattern.hpp"

namespace tarnel::guest {
namespace {

using netstack::TcpSocket;
using netstack::TcpState;

constexpr std::size_t chunk_size = 65536;

std::string to_string(const netstack::Endpoint& endpoint) {
  const auto& o = endpoint.addr.octets;
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]) + ":" + std::to_string(endpoint.port);
}

// The peer has sent its FIN (or the connection is gone) and every byte of it has been read.
bool peer_finished(const TcpSocket& socket) {
  switch (socket.state()) {
    case TcpState::Listen:
    case TcpState::SynReceived:
    case TcpState::Established:
    case TcpState::FinWait1:
    case TcpState::FinWait2:
      return false;
    default:
      return socket.recv_queue() == 0;
  }
}

}  // namespace

std::optional<Service> service_for_port(std::uint16_t port) {
  switch (port) {
    case 7:
      return Service::Echo;
    case 9:
      return Service::Sink;
    case 19:
      return Service::Source;
    case 5001:
      return Service::Discard;
    case 5002:
      return Service::Zeros;
    default:
      return std::nullopt;
  }
}

ServiceConnection::ServiceConnection(Service service, netstack::Endpoint local,
                                     netstack::Endpoint remote, std::FILE* log)
    : service_(service), local_(local), remote_(remote), log_(log) {}

std::string ServiceConnection::name() const {
  static constexpr const char* names[] = {"echo", "sink", "source", "discard", "zeros"};
  return std::string(names[static_cast<int>(service_)]) + " port=" + std::to_string(local_.port) +
         " remote=" + to_string(remote_);
}

bool ServiceConnection::pump(TcpSocket& socket) {
  if (socket.state() != TcpState::Listen) connected_ = true;
  switch (service_) {
    case Service::Echo:
      return pump_echo(socket);
    case Service::Sink:
      return pump_sink(socket);
    case Service::Source:
    case Service::Zeros:
      return pump_source(socket);
    case Service::Discard:
      return pump_discard(socket);
  }
  return false;
}

void ServiceConnection::close(TcpSocket& socket) {
  socket.close();
  closed_ = true;
}

bool ServiceConnection::pump_echo(TcpSocket& socket) {
  bool moved = false;
  for (int round = 0; round < 8 && socket.recv_queue() > 0 && socket.send_room() > 0; ++round) {
    auto front = socket.recv_front(std::min(socket.send_room(), chunk_size));
    std::size_t n = socket.send(front);
    if (n == 0) break;
    socket.recv_consume(n);
    moved = true;
  }
  if (!closed_ && peer_finished(socket) && socket.state() == TcpState::CloseWait) {
    close(socket);
    moved = true;
  }
  return moved;
}

// The guest sends the pattern from offset 0 (after the source's request), so the first wrong
// byte tells where the stream went wrong, which the digest alone cannot.
void ServiceConnection::note_first_wrong(std::span<const std::uint8_t> bytes) {
  for (std::size_t k = 0; k < bytes.size(); ++k) {
    if (bytes[k] != pattern_byte(received_ + k)) {
      first_wrong_ = received_ + k;
      return;
    }
  }
}

bool ServiceConnection::hash_incoming(TcpSocket& socket) {
  bool moved = false;
  for (int round = 0; round < 8 && socket.recv_queue() > 0; ++round) {
    auto front = socket.recv_front(chunk_size);
    if (!first_wrong_) note_first_wrong(front);
    received_sha_.update(front);
    received_ += front.size();
    socket.recv_consume(front.size());
    moved = true;
  }
  return moved;
}

bool ServiceConnection::pump_sink(TcpSocket& socket) {
  bool moved = hash_incoming(socket);
  if (reported_ || !peer_finished(socket) || socket.state() != TcpState::CloseWait) return moved;
  std::array<std::uint8_t, 40> report{};
  for (int i = 0; i < 8; ++i) report[i] = static_cast<std::uint8_t>(received_ >> (56 - 8 * i));
  auto digest = received_sha_.finish();
  std::copy(digest.begin(), digest.end(), report.begin() + 8);
  if (socket.send_room() < report.size()) return moved;
  socket.send(report);
  reported_ = true;
  std::fprintf(log_, "%s bytes=%llu sha256=%s%s\n", name().c_str(),
               static_cast<unsigned long long>(received_), to_hex(digest).c_str(),
               first_wrong_text().c_str());
  close(socket);
  return true;
}

bool ServiceConnection::pump_discard(TcpSocket& socket) {
  bool moved = false;
  for (int round = 0; round < 8 && socket.recv_queue() > 0; ++round) {
    auto front = socket.recv_front(chunk_size);
    received_ += front.size();
    socket.recv_consume(front.size());
    moved = true;
  }
  if (reported_ || !peer_finished(socket) || socket.state() != TcpState::CloseWait) return moved;
  std::array<std::uint8_t, 8> count{};
  for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(received_ >> (56 - 8 * i));
  if (socket.send_room() < count.size()) return moved;
  socket.send(count);
  reported_ = true;
  close(socket);
  return true;
}

bool ServiceConnection::take_request(TcpSocket& socket) {
  bool moved = false;
  while (request_len_ < sizeof request_ && socket.recv_queue() > 0) {
    auto front = socket.recv_front(sizeof request_ - request_len_);
    std::copy(front.begin(), front.end(), request_ + request_len_);
    request_len_ += front.size();
    socket.recv_consume(front.size());
    moved = true;
  }
  if (moved && request_len_ == sizeof request_)
    for (auto byte : request_) to_send_ = (to_send_ << 8) | byte;
  return moved;
}

bool ServiceConnection::send_pattern(TcpSocket& socket, bool zeros) {
  static const std::array<std::uint8_t, chunk_size> zero_chunk{};
  std::array<std::uint8_t, chunk_size> pattern_chunk;
  bool moved = false;
  for (int round = 0; round < 8 && sent_ < to_send_ && socket.send_room() > 0; ++round) {
    std::size_t len = static_cast<std::size_t>(
        std::min<std::uint64_t>({to_send_ - sent_, socket.send_room(), chunk_size}));
    const std::uint8_t* bytes = zero_chunk.data();
    if (!zeros) {
      fill_pattern(sent_, {pattern_chunk.data(), len});
      bytes = pattern_chunk.data();
    }
    std::size_t n = socket.send({bytes, len});
    if (n == 0) break;
    sent_ += n;
    moved = true;
  }
  return moved;
}

bool ServiceConnection::pump_source(TcpSocket& socket) {
  bool moved = take_request(socket);
  if (request_len_ < sizeof request_) {
    if (!closed_ && peer_finished(socket) && socket.state() == TcpState::CloseWait) close(socket);
    return moved;
  }
  moved = send_pattern(socket, service_ == Service::Zeros) || moved;
  if (!closed_ && sent_ == to_send_ &&
      (socket.state() == TcpState::Established || socket.state() == TcpState::CloseWait)) {
    close(socket);
    moved = true;
  }
  moved = hash_incoming(socket) || moved;
  if (!reported_ && closed_ && peer_finished(socket) && socket.state() != TcpState::Closed) {
    reported_ = true;
    std::fprintf(log_, "%s sent=%llu after=%llu after_sha256=%s%s\n", name().c_str(),
                 static_cast<unsigned long long>(sent_), static_cast<unsigned long long>(received_),
                 received_sha_.finish_hex().c_str(), first_wrong_text().c_str());
  }
  return moved;
}

std::string ServiceConnection::first_wrong_text() const {
  return first_wrong_ ? " first_wrong=" + std::to_string(*first_wrong_) : "";
}

bool ServiceConnection::finished(const TcpSocket& socket) {
  TcpState state = socket.state();
  bool reset = (state == TcpState::Closed && !closed_) || (state == TcpState::Listen && connected_);
  if (!reset && state != TcpState::Closed && state != TcpState::TimeWait) return false;
  std::fprintf(log_, "end %s %s\n", name().c_str(), reset ? "reset" : "closed");
  std::fflush(log_);
  return true;
}

}  // namespace tarnel::guest
