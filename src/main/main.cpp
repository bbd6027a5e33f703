// Process entry: descriptors and SIGPIPE first, then the single-threaded runtime, then async_main.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "main/async_main.hpp"
#include "runtime/error.hpp"
#include "runtime/runtime.hpp"

namespace {

// A daemon started with a standard descriptor closed gets /dev/null there, so that standard input
// reads end of file at once and diagnostics have somewhere harmless to go.
void open_missing_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

void report_runtime_failure(const std::system_error& error) {
  const std::string line =
      "Failed building the Runtime: " + tarnel::runtime::os_error_text(error.code().value()) + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
  open_missing_standard_descriptors();
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string_view> args(argv, argv + argc);
  {
    std::unique_ptr<tarnel::runtime::Runtime> runtime;
    try {
      runtime = std::make_unique<tarnel::runtime::Runtime>();
    } catch (const std::system_error& error) {
      report_runtime_failure(error);
      std::_Exit(101);
    }
    runtime->block_on(tarnel::async_main(args));
  }  // dropping the runtime cancels every remaining task and closes their sockets
  return 0;
}
