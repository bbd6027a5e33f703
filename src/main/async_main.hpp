#pragma once

#include <span>
#include <string_view>

#include "runtime/task.hpp"

namespace tarnel {

// Parses the command line and runs the engine. Returns only after the engine ended normally; a
// command-line error ends the process with status 2, an I/O error of the engine with status 1.
runtime::Task<void> async_main(std::span<const std::string_view> args);

}  // namespace tarnel
