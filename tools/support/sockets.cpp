/*
 * Wraps the Linux calls for stream sockets and TAP devices so that a caller gets either a finished
 * result or a plain failure. The openers hand back a descriptor the caller must close; when a
 * later step fails they close it themselves through close_failed. The two transfer loops hide
 * short reads, short writes and interrupted calls.
 */
#include "tools/support/sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnel::tools {
namespace {

bool unix_address(sockaddr_un& address, const std::string& path) {
  address = {};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL: with the 108 bytes of sun_path on Linux, 107
  // characters fit and 108 give ENAMETOOLONG.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    errno = path.empty() ? EINVAL : ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Closes `fd` keeping the errno of the failure that made us give it up.
int close_failed(int fd) {
  const int error = errno;
  if (fd >= 0) ::close(fd);
  errno = error;
  return -1;
}

}  // namespace

bool send_all(int fd, const void* bytes, std::size_t len) {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  while (len > 0) {
    const ssize_t n = ::send(fd, at, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// On false, `out` may already hold part of the data, and those bytes are gone from the stream.
bool recv_exact(int fd, void* out, std::size_t len) {
  auto* at = static_cast<std::uint8_t*>(out);
  while (len > 0) {
    const ssize_t n = ::recv(fd, at, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

int open_tap(const std::string& name, int flags) {
  ifreq request{};
  if (name.empty() || name.size() >= sizeof request.ifr_name) {
    errno = name.empty() ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | flags);
  if (fd < 0) return -1;
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  // The zeroed request supplies the terminating NUL, as the check above leaves at least one byte
  // free.
  std::memcpy(request.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &request) < 0) return close_failed(fd);
  return fd;
}

int listen_unix(const std::string& path, int backlog, int type_flags) {
  const std::string temporary = path + ".tmp";
  sockaddr_un address;
  // Checked here because unix_address sees only the temporary name, which is never empty; its
  // suffix also costs `path` four characters of the limit.
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  if (!unix_address(address, temporary)) return -1;
  ::unlink(temporary.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | type_flags, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // The unlink may overwrite errno, so the first failure is kept across it.
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return close_failed(fd);
  }
  return fd;
}

int connect_unix(const std::string& path) {
  sockaddr_un address;
  if (!unix_address(address, path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return close_failed(fd);
  return fd;
}

std::optional<sockaddr_in> ipv4_address(const char* text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only 1 means a parsed address; malformed text such as "10.0.0" gives 0.
  if (::inet_pton(AF_INET, text, &address.sin_addr) != 1) return std::nullopt;
  return address;
}

}  // namespace tarnel::tools
