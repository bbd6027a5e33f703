// The command line: arguments are the input split at NUL bytes. Whatever they hold, parsing ends
// in a Config that keeps its invariants or in exactly one of the known messages.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/command_line.hpp"

namespace {

bool known_message(const std::string& m) {
  for (std::string_view prefix : {"missing value for ", "unknown flag ", "bad --gateway ",
                                  "bad --fake-net ", "bad --prefix "}) {
    if (m.starts_with(prefix)) return true;
  }
  return m == "--frames is required" || m == "--streams is required";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> owned{"tarnel-net"};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      if (i > start || i < input.size()) owned.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::vector<std::string_view> args(owned.begin(), owned.end());
  const auto result = tarnel::parse_args(args);
  if (const auto* config = std::get_if<tarnel::engine::Config>(&result)) {
    const auto& g = config->gateway.octets;
    const bool bad_gateway = g == std::array<std::uint8_t, 4>{0, 0, 0, 0} ||
                             g == std::array<std::uint8_t, 4>{255, 255, 255, 255} ||
                             (g[0] >= 224 && g[0] <= 239);
    if (bad_gateway || config->prefix > 32) std::abort();
  } else if (!known_message(std::get<std::string>(result))) {
    std::abort();
  }
  return 0;
}
