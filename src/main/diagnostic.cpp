#include "main/diagnostic.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tarnel {

void print_diagnostic(std::string_view message) {
  std::string line = "tarnel-net: ";
  line.append(message);
  line.push_back('\n');
  // The process ends right after this line; a standard error that cannot take it changes nothing.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tarnel
