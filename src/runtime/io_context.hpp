#pragma once
// The runtime's io_context, with the service shutdown that asio keeps protected: the runtime calls
// it on its own thread at destruction, so queued handlers (and what they keep alive) are destroyed
// there even when a detached stdin thread still holds the io_context.

#include <asio/io_context.hpp>

namespace tarnel::runtime::detail {

class IoContext : public asio::io_context {
 public:
  IoContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

}  // namespace tarnel::runtime::detail
