#pragma once
// Blocking socket and TAP helpers of the tools and the test programs. Each reports a failure as
// -1 or false with errno set, so that every program can say it in its own words.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnel::tools {

// Sends every byte (MSG_NOSIGNAL, again after EINTR); false once the socket fails or takes none.
bool send_all(int fd, const void* bytes, std::size_t len);
inline bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  return send_all(fd, bytes.data(), bytes.size());
}

// Receives exactly `len` bytes; false when the stream ends first, on an error or on a timeout.
bool recv_exact(int fd, void* out, std::size_t len);

// Attaches to the TAP device `name`, without a packet information header; `flags` adds to
// O_RDWR | O_CLOEXEC (e.g. O_NONBLOCK).
int open_tap(const std::string& name, int flags = 0);

// A Unix stream socket listening at `path`. It is bound and listening under path + ".tmp" first
// and renamed after, so that the path never names a socket that refuses connections.
// `type_flags` adds to SOCK_STREAM | SOCK_CLOEXEC (e.g. SOCK_NONBLOCK).
int listen_unix(const std::string& path, int backlog, int type_flags = 0);

// A Unix stream socket connected to `path`.
int connect_unix(const std::string& path);

// The dotted IPv4 address `text` with `port`, or nothing when `text` is not one.
std::optional<sockaddr_in> ipv4_address(const char* text, std::uint16_t port);

}  // namespace tarnel::tools
