#pragma once

#include <string_view>

namespace tarnel {

// Writes "tarnel-net: <message>\n" to standard error in one write, unbuffered.
void print_diagnostic(std::string_view message);

}  // namespace tarnel
