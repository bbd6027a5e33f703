#pragma once
// Non-blocking Unix-domain stream sockets on the runtime's reactor. Every operation first tries the
// system call and waits for readiness only after EAGAIN, in the same turn: readiness that came
// earlier is never lost to the reactor's edge-triggered bookkeeping. A connection split into halves
// is shared by them; it closes when both are gone, and dropping the write half shuts its write
// side. Writes use send(..., MSG_NOSIGNAL): a closed peer is an EPIPE error, never a SIGPIPE.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "runtime/error.hpp"
#include "runtime/task.hpp"
#include "runtime/wait_list.hpp"

namespace tarnel::runtime {

namespace detail {
class SocketCore;
struct SocketAccess;
}  // namespace detail

// Longest path (in bytes, without its terminating NUL) a Unix socket address can hold.
inline constexpr std::size_t max_unix_path_len = 107;

class ReadHalf {  // move-only
 public:
  ReadHalf(ReadHalf&&) noexcept;
  ReadHalf& operator=(ReadHalf&&) noexcept;
  ~ReadHalf();

  // Waits for data; 0 = end of stream (or an empty buffer).
  Task<Result<std::size_t>> read(std::span<std::uint8_t> buffer);

 private:
  friend struct detail::SocketAccess;
  explicit ReadHalf(std::shared_ptr<detail::SocketCore> core);
  std::shared_ptr<detail::SocketCore> core_;
};

class WriteHalf {  // move-only
 public:
  WriteHalf(WriteHalf&&) noexcept;
  WriteHalf& operator=(WriteHalf&&) noexcept;
  ~WriteHalf();  // shuts the write side down unless already done (errors ignored)

  // One send, waiting for room first if needed.
  Task<Result<std::size_t>> write(std::span<const std::uint8_t> bytes);
  // Until every byte is accepted; a send accepting 0 bytes is Error::write_zero().
  Task<Result<void>> write_all(std::span<const std::uint8_t> bytes);
  // One gathering send of the pieces in order, waiting for room; the count it accepted.
  Task<Result<std::size_t>> write_vectored(std::span<const ::iovec> pieces);
  Result<void> shutdown();  // shutdown(SHUT_WR)

 private:
  friend struct detail::SocketAccess;
  explicit WriteHalf(std::shared_ptr<detail::SocketCore> core);
  std::shared_ptr<detail::SocketCore> core_;
  bool shut_down_ = false;  // a shutdown succeeded
};

class UnixStream {
 public:
  // Path of 108 bytes or more: Error::message("path must be shorter than SUN_LEN"), no socket.
  // Non-blocking connect: EINPROGRESS waits for writability then reads SO_ERROR; any other
  // immediate error fails (EAGAIN, a full backlog, at once). The socket is closed on every failure.
  // A path starting with a NUL byte names an abstract address.
  static Task<Result<UnixStream>> connect(const std::string& path);
  // Takes over a connected stream socket (made non-blocking and close-on-exec); closes it on
  // failure.
  static Result<UnixStream> from_fd(int fd);

  UnixStream(UnixStream&&) noexcept;
  UnixStream& operator=(UnixStream&&) noexcept;
  ~UnixStream();

  std::pair<ReadHalf, WriteHalf> split() &&;
  int native_handle() const;

 private:
  friend struct detail::SocketAccess;
  explicit UnixStream(std::shared_ptr<detail::SocketCore> core);
  std::shared_ptr<detail::SocketCore> core_;
};

class UnixListener {  // a wait_any source: ready when an accept would not block
 public:
  // Non-blocking, close-on-exec AF_UNIX SOCK_STREAM socket, bound and listening with the kernel's
  // largest backlog. Path of 108 bytes or more: Error::message("path must be shorter than
  // SUN_LEN") before any socket is made. Empty path: the kernel picks an abstract address.
  static Result<UnixListener> bind(const std::string& path);

  UnixListener(UnixListener&&) noexcept;
  UnixListener& operator=(UnixListener&&) noexcept;
  ~UnixListener();

  Result<std::optional<UnixStream>> try_accept();  // nullopt = would block
  Task<Result<UnixStream>> accept();
  bool is_ready() const;
  void add_waiter(detail::WaitNode& node);
  // The bound address's path; an abstract address starts with a NUL byte.
  std::string local_path() const;
  int native_handle() const;

 private:
  friend struct detail::SocketAccess;
  explicit UnixListener(std::shared_ptr<detail::SocketCore> core);
  std::shared_ptr<detail::SocketCore> core_;
};

}  // namespace tarnel::runtime
