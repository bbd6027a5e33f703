// Each reader has one detached thread of its own, made at its first read and kept for the next
// ones (making a thread per read costs more than reading 64 bytes). The thread and the reader share
// only a StdinWorker: its buffer, its io_context reference and one atomic request word, by which
// the reader asks for a read and tells the thread to quit. The outcome comes back through
// asio::post to the runtime's thread, where the handler finds the reader's core by weak_ptr: the
// core is created, changed and destroyed only on the runtime's thread. A thread blocked in read(2)
// when its reader goes away sees the quit request once the read returns.
#include "runtime/stdin.hpp"

#include <poll.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace tarnel::runtime {

namespace detail {

struct StdinWorker {
  enum Request : int { Idle, Read, Quit };
  StdinWorker(int read_fd, std::size_t buffer_len) : fd(read_fd), buffer(buffer_len) {}
  std::atomic<int> request{Idle};
  const int fd;
  std::vector<std::uint8_t> buffer;  // written by the thread between a Read request and its post
};

struct StdinCore {
  enum class State { Idle, Reading, Done };
  std::shared_ptr<StdinWorker> worker;
  bool thread_started = false;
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
    if (errno == EAGAIN) {
      // A parent may hand the descriptor over non-blocking (the flag belongs to the open file it
      // shares with us): wait here for bytes or the end, as a blocking read would.
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, -1) < 0 && errno != EINTR) return Error::os(errno);
      continue;
    }
    return Error::os(errno);
  }
}

void serve_reads(std::shared_ptr<StdinWorker> worker, std::weak_ptr<StdinCore> core,
                 std::shared_ptr<asio::io_context> io) {
  for (;;) {
    worker->request.wait(StdinWorker::Idle, std::memory_order_acquire);
    if (worker->request.load(std::memory_order_acquire) == StdinWorker::Quit) return;
    auto outcome = blocking_read(worker->fd, worker->buffer);
    int expected = StdinWorker::Read;
    // Back to Idle before the post: the next Read request can only follow the handler.
    const bool keep_going = worker->request.compare_exchange_strong(expected, StdinWorker::Idle,
                                                                    std::memory_order_acq_rel);
    asio::post(*io, [core, outcome = std::move(outcome)]() mutable {
      if (auto alive = core.lock()) alive->complete(std::move(outcome));
    });
    if (!keep_going) return;
  }
}

}  // namespace

}  // namespace detail

StdinReader::StdinReader(std::size_t buffer_len) : StdinReader(buffer_len, 0) {}

StdinReader::StdinReader(std::size_t buffer_len, int fd)
    : core_(std::make_shared<detail::StdinCore>()) {
  core_->worker = std::make_shared<detail::StdinWorker>(fd, buffer_len);
}

StdinReader::StdinReader(StdinReader&&) noexcept = default;

StdinReader& StdinReader::operator=(StdinReader&& other) noexcept {
  if (this != &other) {
    stop_worker();
    core_ = std::move(other.core_);
  }
  return *this;
}

StdinReader::~StdinReader() { stop_worker(); }

void StdinReader::stop_worker() {
  if (!core_ || !core_->thread_started) return;
  core_->worker->request.store(detail::StdinWorker::Quit, std::memory_order_release);
  core_->worker->request.notify_one();
}

void StdinReader::start() {
  using State = detail::StdinCore::State;
  if (core_->state != State::Idle) return;
  core_->state = State::Reading;
  if (!core_->thread_started) {
    try {
      std::thread(detail::serve_reads, core_->worker, std::weak_ptr<detail::StdinCore>(core_),
                  Runtime::current().shared_io())
          .detach();
    } catch (const std::system_error& e) {
      core_->complete(Error::os(e.code().value()));
      return;
    }
    core_->thread_started = true;
  }
  core_->worker->request.store(detail::StdinWorker::Read, std::memory_order_release);
  core_->worker->request.notify_one();
}

bool StdinReader::is_ready() const { return core_->state == detail::StdinCore::State::Done; }

Result<std::size_t> StdinReader::take() {
  if (!is_ready()) return Error::os(EAGAIN);
  core_->state = detail::StdinCore::State::Idle;
  core_->last_len = core_->outcome ? core_->outcome.value() : 0;
  return std::move(core_->outcome);
}

std::span<const std::uint8_t> StdinReader::last_bytes() const {
  return {core_->worker->buffer.data(), core_->last_len};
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
