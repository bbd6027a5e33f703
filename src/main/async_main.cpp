#include "main/async_main.hpp"

#include <cstdlib>
#include <variant>

#include "engine/main_loop.hpp"
#include "main/command_line.hpp"
#include "main/diagnostic.hpp"
#include "main/stdin_watcher.hpp"

namespace tarnel {

runtime::Task<void> async_main(std::span<const std::string_view> args) {
  auto parsed = parse_args(args);
  if (auto* message = std::get_if<std::string>(&parsed)) {
    print_diagnostic(*message);
    std::_Exit(2);
  }
  auto result =
      co_await engine::run_network(std::move(std::get<engine::Config>(parsed)), &watch_stdin);
  if (!result) {
    print_diagnostic(result.error().text());
    // At once: no task is stopped and no thread is waited for.
    std::_Exit(1);
  }
}

}  // namespace tarnel
