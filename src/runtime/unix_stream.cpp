// Unix stream sockets. SocketCore owns the descriptor and its registration with the reactor; the
// readiness waiter lists live apart from it, shared with the armed asio waits, so that closing the
// socket (which completes those waits with operation_aborted) never leaves a handler pointing at
// freed memory. At most one asio wait per direction is armed at a time; every waiter of that
// direction is notified when it completes.
#include "runtime/unix_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "runtime/runtime.hpp"

namespace tarnel::runtime {

namespace detail {

enum class Direction { Read, Write };

struct Readiness {
  struct Side {
    WaitList waiters;
    bool armed = false;  // an asio wait is pending for this direction
  };
  Side read, write;

  Side& side(Direction direction) { return direction == Direction::Read ? read : write; }
};

class SocketCore {
 public:
  // Registers fd with the reactor; on failure fd is closed.
  static Result<std::shared_ptr<SocketCore>> adopt(int fd) {
    auto core = std::shared_ptr<SocketCore>(new SocketCore(Runtime::current().io()));
    asio::error_code ec;
    core->descriptor_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return Error::os(ec.value());
    }
    return core;
  }
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;
  ~SocketCore() {
    asio::error_code ignored;
    descriptor_.close(ignored);
  }

  int fd() { return descriptor_.native_handle(); }

  // Parks `node` until the socket may be ready in `direction`.
  void wait(Direction direction, WaitNode& node) {
    Readiness::Side& side = readiness_->side(direction);
    side.waiters.push_back(node);
    if (side.armed) return;
    side.armed = true;
    descriptor_.async_wait(direction == Direction::Read
                               ? asio::posix::stream_descriptor::wait_read
                               : asio::posix::stream_descriptor::wait_write,
                           [r = readiness_, direction](const asio::error_code&) {
                             Readiness::Side& woken = r->side(direction);
                             woken.armed = false;
                             woken.waiters.notify_all();
                           });
  }

 private:
  explicit SocketCore(asio::io_context& io) : descriptor_(io) {}
  asio::posix::stream_descriptor descriptor_;
  std::shared_ptr<Readiness> readiness_ = std::make_shared<Readiness>();
};

namespace {

constexpr const char* path_too_long = "path must be shorter than SUN_LEN";

struct UnixAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};

// Empty path: just the family (autobind for bind). Leading NUL: abstract, no terminator.
std::optional<UnixAddress> make_address(const std::string& path) {
  if (path.size() > max_unix_path_len) return std::nullopt;
  UnixAddress result;
  result.address.sun_family = AF_UNIX;
  std::memcpy(result.address.sun_path, path.data(), path.size());
  const bool abstract = !path.empty() && path[0] == '\0';
  const std::size_t terminator = path.empty() || abstract ? 0 : 1;
  result.length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + terminator);
  return result;
}

int new_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

bool poll_ready(int fd, Direction direction) {
  pollfd p{fd, direction == Direction::Read ? short{POLLIN} : short{POLLOUT}, 0};
  // An error or hang-up counts as ready: the next call reports it.
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

struct SocketAccess {
  template <class T>
  static T make(std::shared_ptr<SocketCore> core) {
    return T(std::move(core));
  }
  template <class T>
  static SocketCore& core(T& owner) {
    return *owner.core_;
  }
};

namespace {

// Waits until the socket is ready in `direction`, or an error or hang-up is pending.
Task<void> until_ready(SocketCore& core, Direction direction) {
  while (!poll_ready(core.fd(), direction)) {
    WaitNode node;
    core.wait(direction, node);
    co_await park();
  }
}

Task<Result<UnixStream>> connect_to(std::string path) {
  co_await coop();
  auto address = make_address(path);
  if (!address) co_return Error::message(path_too_long);
  const int fd = new_socket();
  if (fd < 0) co_return Error::os(errno);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address->address);
  if (::connect(fd, raw, address->length) == 0) {
    // new_socket made it non-blocking and close-on-exec already.
    auto core = SocketCore::adopt(fd);
    if (!core) co_return core.error();
    co_return SocketAccess::make<UnixStream>(std::move(core).value());
  }
  // EINTR on a non-blocking connect: the connection goes on in the background, as for EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) {
    const int error = errno;
    ::close(fd);
    co_return Error::os(error);
  }
  auto core = SocketCore::adopt(fd);
  if (!core) co_return core.error();
  co_await until_ready(*core.value(), Direction::Write);
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) co_return Error::os(errno);
  if (so_error != 0) co_return Error::os(so_error);
  co_return SocketAccess::make<UnixStream>(std::move(core).value());
}

// Runs `attempt`, one non-blocking system call on the socket, until it succeeds or fails for good,
// waiting for the socket's readiness whenever it would block.
template <class Attempt>
Task<Result<std::size_t>> until_done(std::shared_ptr<SocketCore> core, Direction direction,
                                     Attempt attempt) {
  co_await coop();
  for (;;) {
    const ssize_t n = attempt(core->fd());
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return Error::os(errno);
    WaitNode node;
    core->wait(direction, node);
    co_await park();
  }
}

Task<Result<std::size_t>> read_some(std::shared_ptr<SocketCore> core,
                                    std::span<std::uint8_t> buffer) {
  return until_done(std::move(core), Direction::Read,
                    [buffer](int fd) { return ::recv(fd, buffer.data(), buffer.size(), 0); });
}

Task<Result<std::size_t>> write_some(std::shared_ptr<SocketCore> core,
                                     std::span<const std::uint8_t> bytes) {
  return until_done(std::move(core), Direction::Write, [bytes](int fd) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  });
}

Task<Result<std::size_t>> write_gathered(std::shared_ptr<SocketCore> core,
                                         std::span<const ::iovec> pieces) {
  return until_done(std::move(core), Direction::Write, [pieces](int fd) {
    ::msghdr message{};
    message.msg_iov = const_cast<::iovec*>(pieces.data());
    message.msg_iovlen = pieces.size();
    return ::sendmsg(fd, &message, MSG_NOSIGNAL);
  });
}

Task<Result<void>> write_everything(std::shared_ptr<SocketCore> core,
                                    std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = co_await write_some(core, bytes);
    if (!written) co_return written.error();
    if (written.value() == 0) co_return Error::write_zero();
    bytes = bytes.subspan(written.value());
  }
  co_return Result<void>{};
}

Task<Result<UnixStream>> accept_one(UnixListener& listener) {
  co_await coop();
  for (;;) {
    auto accepted = listener.try_accept();
    if (!accepted) co_return accepted.error();
    if (accepted.value()) co_return std::move(*accepted.value());
    WaitNode node;
    listener.add_waiter(node);
    co_await park();
  }
}

}  // namespace

}  // namespace detail

using detail::SocketAccess;
using detail::SocketCore;

// ---- ReadHalf / WriteHalf

ReadHalf::ReadHalf(std::shared_ptr<SocketCore> core) : core_(std::move(core)) {}
ReadHalf::ReadHalf(ReadHalf&&) noexcept = default;
ReadHalf& ReadHalf::operator=(ReadHalf&&) noexcept = default;
ReadHalf::~ReadHalf() = default;

Task<Result<std::size_t>> ReadHalf::read(std::span<std::uint8_t> buffer) {
  return detail::read_some(core_, buffer);
}

WriteHalf::WriteHalf(std::shared_ptr<SocketCore> core) : core_(std::move(core)) {}
WriteHalf::WriteHalf(WriteHalf&&) noexcept = default;

WriteHalf& WriteHalf::operator=(WriteHalf&& other) noexcept {
  if (this != &other) {
    if (core_ && !shut_down_) (void)shutdown();
    core_ = std::move(other.core_);
    shut_down_ = other.shut_down_;
  }
  return *this;
}

WriteHalf::~WriteHalf() {
  if (core_ && !shut_down_) (void)shutdown();
}

Task<Result<std::size_t>> WriteHalf::write(std::span<const std::uint8_t> bytes) {
  return detail::write_some(core_, bytes);
}

Task<Result<void>> WriteHalf::write_all(std::span<const std::uint8_t> bytes) {
  return detail::write_everything(core_, bytes);
}

Task<Result<std::size_t>> WriteHalf::write_vectored(std::span<const ::iovec> pieces) {
  return detail::write_gathered(core_, pieces);
}

Result<void> WriteHalf::shutdown() {
  if (::shutdown(core_->fd(), SHUT_WR) != 0) return Error::os(errno);
  shut_down_ = true;  // nothing left for the release to do
  return {};
}

// ---- UnixStream

UnixStream::UnixStream(std::shared_ptr<SocketCore> core) : core_(std::move(core)) {}
UnixStream::UnixStream(UnixStream&&) noexcept = default;
UnixStream& UnixStream::operator=(UnixStream&&) noexcept = default;
UnixStream::~UnixStream() = default;

Task<Result<UnixStream>> UnixStream::connect(const std::string& path) {
  return detail::connect_to(path);
}

Result<UnixStream> UnixStream::from_fd(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const int error = errno;
    ::close(fd);
    return Error::os(error);
  }
  auto core = SocketCore::adopt(fd);
  if (!core) return core.error();
  return UnixStream(std::move(core).value());
}

std::pair<ReadHalf, WriteHalf> UnixStream::split() && {
  auto core = std::move(core_);
  return {SocketAccess::make<ReadHalf>(core), SocketAccess::make<WriteHalf>(core)};
}

int UnixStream::native_handle() const { return core_->fd(); }

// ---- UnixListener

UnixListener::UnixListener(std::shared_ptr<SocketCore> core) : core_(std::move(core)) {}
UnixListener::UnixListener(UnixListener&&) noexcept = default;
UnixListener& UnixListener::operator=(UnixListener&&) noexcept = default;
UnixListener::~UnixListener() = default;

Result<UnixListener> UnixListener::bind(const std::string& path) {
  auto address = detail::make_address(path);
  if (!address) return Error::message(detail::path_too_long);
  const int fd = detail::new_socket();
  if (fd < 0) return Error::os(errno);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address->address);
  // A negative backlog is raised by the kernel to its maximum (somaxconn).
  if (::bind(fd, raw, address->length) != 0 || ::listen(fd, -1) != 0) {
    const int error = errno;
    ::close(fd);
    return Error::os(error);
  }
  auto core = SocketCore::adopt(fd);
  if (!core) return core.error();
  return UnixListener(std::move(core).value());
}

Result<std::optional<UnixStream>> UnixListener::try_accept() {
  for (;;) {
    const int fd = ::accept4(core_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto core = SocketCore::adopt(fd);
      if (!core) return core.error();
      return std::optional<UnixStream>(SocketAccess::make<UnixStream>(std::move(core).value()));
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<UnixStream>();
    return Error::os(errno);
  }
}

Task<Result<UnixStream>> UnixListener::accept() { return detail::accept_one(*this); }

bool UnixListener::is_ready() const {
  return detail::poll_ready(core_->fd(), detail::Direction::Read);
}

void UnixListener::add_waiter(detail::WaitNode& node) {
  core_->wait(detail::Direction::Read, node);
}

std::string UnixListener::local_path() const {
  sockaddr_un address{};
  socklen_t len = sizeof address;
  if (::getsockname(core_->fd(), reinterpret_cast<sockaddr*>(&address), &len) != 0) return {};
  const std::size_t path_len =
      len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  std::string path(address.sun_path, path_len);
  // A filesystem path comes with its terminating NUL; an abstract name has none.
  if (!path.empty() && path[0] != '\0') path = path.c_str();
  return path;
}

int UnixListener::native_handle() const { return core_->fd(); }

}  // namespace tarnel::runtime
