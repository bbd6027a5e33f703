// A small process around StdinReader for the stdin tests: they give it pipes as standard input.
//   stdin_child count    reads fd 0 until end of file, prints the byte count, exits 0
//   stdin_child abandon  starts two reads of fd 0, runs briefly, destroys the runtime, exits 0
#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/stdin.hpp"
#include "runtime/task.hpp"
#include "runtime/timer.hpp"

using namespace tarnel::runtime;

namespace {

Task<void> count_bytes(std::size_t& total, bool& failed) {
  StdinReader reader(64);
  for (;;) {
    auto n = co_await reader.read();
    if (!n) {
      failed = true;
      co_return;
    }
    if (n.value() == 0) co_return;
    total += n.value();
  }
}

Task<void> abandon_reads() {
  StdinReader first(1);
  StdinReader second(64);
  first.start();
  second.start();
  co_await Timer::after(std::chrono::milliseconds(20)).wait();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  Runtime runtime;
  if (mode == "count") {
    std::size_t total = 0;
    bool failed = false;
    runtime.block_on(count_bytes(total, failed));
    std::printf("%zu\n", total);
    return failed ? 3 : 0;
  }
  if (mode == "abandon") {
    runtime.block_on(abandon_reads());
    return 0;
  }
  return 2;
}
