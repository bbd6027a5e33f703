// Each read runs on a fresh detached thread. The thread owns shared_ptrs to the buffer, the
// io_context and the core, touches only the buffer, and posts the outcome; the core's state is
// changed only by that posted handler, on the runtime's thread.
#include "runtime/stdin.hpp"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace tarnel::runtime {

namespace detail {

struct StdinCore {
  enum class State { Idle, Reading, Done };
  int fd = 0;
  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  State state = State::Idle;
  Result<std::size_t> outcome = std::size_t{0};
  std::size_t last_len = 0;
  WaitList waiters;

  void complete(Result<std::size_t> result) {
    outcome = std::move(result);
    state = State::Done;
    waiters.notify_all();
  }
};

namespace {

Result<std::size_t> blocking_read(int fd, std::vector<std::uint8_t>& buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return std::size_t{0};
    return Error::os(errno);
  }
}

}  // namespace

}  // namespace detail

StdinReader::StdinReader(std::size_t buffer_len) : StdinReader(buffer_len, 0) {}

StdinReader::StdinReader(std::size_t buffer_len, int fd)
    : core_(std::make_shared<detail::StdinCore>()) {
  core_->fd = fd;
  core_->buffer = std::make_shared<std::vector<std::uint8_t>>(buffer_len);
}

StdinReader::StdinReader(StdinReader&&) noexcept = default;
StdinReader& StdinReader::operator=(StdinReader&&) noexcept = default;
StdinReader::~StdinReader() = default;

void StdinReader::start() {
  using State = detail::StdinCore::State;
  if (core_->state != State::Idle) return;
  core_->state = State::Reading;
  auto io = Runtime::current().shared_io();
  try {
    std::thread([io, core = core_, buffer = core_->buffer, fd = core_->fd]() mutable {
      auto outcome = detail::blocking_read(fd, *buffer);
      asio::post(*io, [core = std::move(core), outcome = std::move(outcome)]() mutable {
        core->complete(std::move(outcome));
      });
    }).detach();
  } catch (const std::system_error& e) {
    core_->complete(Error::os(e.code().value()));
  }
}

bool StdinReader::is_ready() const { return core_->state == detail::StdinCore::State::Done; }

Result<std::size_t> StdinReader::take() {
  if (!is_ready()) return Error::os(EAGAIN);
  core_->state = detail::StdinCore::State::Idle;
  core_->last_len = core_->outcome ? core_->outcome.value() : 0;
  return std::move(core_->outcome);
}

std::span<const std::uint8_t> StdinReader::last_bytes() const {
  return {core_->buffer->data(), core_->last_len};
}

void StdinReader::add_waiter(detail::WaitNode& node) {
  start();
  if (is_ready()) {
    node.notify();
    return;
  }
  core_->waiters.push_back(node);
}

Task<Result<std::size_t>> StdinReader::read() {
  start();
  while (!is_ready()) {
    detail::WaitNode node;
    core_->waiters.push_back(node);
    co_await detail::park();
  }
  co_return take();
}

}  // namespace tarnel::runtime
