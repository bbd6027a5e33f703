#pragma once
// The stack server's services, each a small state machine over one TCP socket of our stack:
//   echo (7)    sends back every byte; closes once the peer has finished and all is echoed
//   sink (9)    takes every byte; after the peer's FIN it sends a 40-byte report (8-byte
//               big-endian count, then the SHA-256 of what it got), closes and logs it, with
//               the offset of the first byte that is not the guest's pattern, if any
//   source (19) reads an 8-byte big-endian count N, sends N bytes of the pattern and closes its
//               side; whatever the peer sends afterwards is counted and logged at the peer's FIN
// and for the throughput benchmark, with zeros and no digest:
//   discard (5001) takes every byte; after the peer's FIN sends the 8-byte count and closes
//   zeros (5002)   reads an 8-byte count N, sends N zero bytes and closes
// Every connection logs one "end" line saying whether it ended by a close or a reset.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "guest/sha256.hpp"
#include "netstack/tcp/socket.hpp"

namespace tarnel::guest {

enum class Service { Echo, Sink, Source, Discard, Zeros };

std::optional<Service> service_for_port(std::uint16_t port);

class ServiceConnection {
 public:
  ServiceConnection(Service service, netstack::Endpoint local, netstack::Endpoint remote,
                    std::FILE* log);

  // Moves bytes between the socket and the service; true when it changed anything.
  bool pump(netstack::TcpSocket& socket);
  // The socket is done with: closed, reset, or in TIME-WAIT (not waited out). Logs the end.
  bool finished(const netstack::TcpSocket& socket);

 private:
  bool pump_echo(netstack::TcpSocket& socket);
  bool pump_sink(netstack::TcpSocket& socket);
  bool pump_source(netstack::TcpSocket& socket);
  bool pump_discard(netstack::TcpSocket& socket);
  bool take_request(netstack::TcpSocket& socket);
  bool send_pattern(netstack::TcpSocket& socket, bool zeros);
  bool hash_incoming(netstack::TcpSocket& socket);
  void note_first_wrong(std::span<const std::uint8_t> bytes);
  std::string first_wrong_text() const;
  void close(netstack::TcpSocket& socket);
  std::string name() const;

  Service service_;
  netstack::Endpoint local_;
  netstack::Endpoint remote_;
  std::FILE* log_;
  bool connected_ = false;  // has been past LISTEN
  bool closed_ = false;     // we called close()
  bool reported_ = false;
  std::uint64_t received_ = 0;
  Sha256 received_sha_;
  std::optional<std::uint64_t> first_wrong_;  // offset of the first byte off the pattern
  std::uint8_t request_[8] = {};
  std::size_t request_len_ = 0;
  std::uint64_t to_send_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace tarnel::guest
