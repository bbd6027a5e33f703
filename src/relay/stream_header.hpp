#pragma once
// The header line that opens every stream: one compact JSON object naming the guest connection,
// then a newline. Kept free of Asio so that a fuzzer can build it alone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/types.hpp"

namespace tarnel::relay {

// {"dst":"A.B.C.D","host":"name"|null,"port":N,"src":"A.B.C.D:P","v":1} and 0x0A. The keys stand in
// byte order, so the line is what a sorted-key compact JSON writer would give.
std::vector<std::uint8_t> build_stream_header(const FlowKey& flow,
                                              const std::optional<std::string>& host);

}  // namespace tarnel::relay
