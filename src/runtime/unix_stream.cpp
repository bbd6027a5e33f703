// Unix stream sockets. SocketCore owns the descriptor and its registration with the reactor; the
// readiness waiter lists live apart from it, shared with the queued readiness operations, so that
// closing the socket (which completes those operations as aborted) never leaves one pointing at
// freed memory. At most one readiness operation per direction is queued at a time; every waiter of
// that direction is notified when it completes.
//
// The descriptor is registered with asio's reactor directly rather than through a stream
// descriptor: asio's own readiness waits re-arm the descriptor with an epoll_ctl on every wait, and
// its first operation on a descriptor sets O_NONBLOCK again. The reactor registers every descriptor
// edge-triggered for reading (writing is added on the first write wait and stays), so a wait only
// has to sit in the descriptor's queue: it is queued after an EAGAIN, in the same turn, and any
// readiness after that EAGAIN is an edge the reactor delivers to it.
#include "runtime/unix_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
// asio's reactor headers need the io_context's declarations ahead of them.
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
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
    bool armed = false;  // a readiness operation is queued for this direction
  };
  Side read, write;

  Side& side(Direction direction) { return direction == Direction::Read ? read : write; }
};

using Reactor = asio::detail::reactor;

// Completes at the descriptor's next readiness event in its direction (or when the descriptor is
// deregistered). The reactor tries a queued operation once as it is started; that try reports
// "not yet", since the caller has just seen EAGAIN, so the operation waits for an event.
class ReadinessOp : public asio::detail::reactor_op {
 public:
  ReadinessOp(std::shared_ptr<Readiness> readiness, Direction direction)
      : reactor_op(asio::error_code(), &ReadinessOp::perform_step, &ReadinessOp::complete_step),
        readiness_(std::move(readiness)),
        direction_(direction) {}

  bool starting = true;

 private:
  static status perform_step(reactor_op* base) {
    return static_cast<ReadinessOp*>(base)->starting ? not_done : done;
  }
  // owner is null when the reactor shuts down: the operation is only freed.
  static void complete_step(void* owner, asio::detail::scheduler_operation* base,
                            const asio::error_code&, std::size_t) {
    std::unique_ptr<ReadinessOp> op(static_cast<ReadinessOp*>(base));
    if (owner == nullptr) return;
    const std::shared_ptr<Readiness> readiness = std::move(op->readiness_);
    Readiness::Side& woken = readiness->side(op->direction_);
    op.reset();
    woken.armed = false;
    woken.waiters.notify_all_now();
  }

  std::shared_ptr<Readiness> readiness_;
  Direction direction_;
};

class SocketCore {
 public:
  // Registers fd with the reactor; on failure fd is closed. `shared_file`: the descriptor may have
  // duplicates elsewhere, so its epoll registration must be removed explicitly before it closes.
  static Result<std::shared_ptr<SocketCore>> adopt(int fd, bool shared_file = false) {
    Reactor& reactor = asio::use_service<Reactor>(Runtime::current().io());
    reactor.init_task();
    auto core = std::shared_ptr<SocketCore>(new SocketCore(reactor, fd, shared_file));
    if (const int error = reactor.register_descriptor(fd, core->data_); error != 0) {
      core->fd_ = -1;
      reactor.cleanup_descriptor_data(core->data_);
      ::close(fd);
      return Error::os(error);
    }
    return core;
  }
  SocketCore(const SocketCore&) = delete;
  SocketCore& operator=(const SocketCore&) = delete;
  ~SocketCore() {
    if (fd_ < 0) return;
    // Queued readiness operations complete as aborted, on a later turn.
    reactor_.deregister_descriptor(fd_, data_, !shared_file_);
    ::close(fd_);
    reactor_.cleanup_descriptor_data(data_);
  }

  int fd() { return fd_; }

  // Parks `node` until the socket may be ready in `direction`. Call only right after the socket
  // reported EAGAIN in that direction (or polled not ready), before the reactor runs again.
  void wait(Direction direction, WaitNode& node) {
    Readiness::Side& side = readiness_->side(direction);
    side.waiters.push_back(node);
    if (side.armed) return;
    side.armed = true;
    auto* op = new ReadinessOp(readiness_, direction);
    reactor_.start_op(direction == Direction::Read ? Reactor::read_op : Reactor::write_op, fd_,
                      data_, op, false, true);
    op->starting = false;
  }

 private:
  SocketCore(Reactor& reactor, int fd, bool shared_file)
      : reactor_(reactor), fd_(fd), shared_file_(shared_file) {}
  Reactor& reactor_;
  Reactor::per_descriptor_data data_ = nullptr;
  int fd_;
  bool shared_file_;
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
  auto core = SocketCore::adopt(fd, true);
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
