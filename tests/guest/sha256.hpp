#pragma once
// The guest tests use the tools' SHA-256.

#include "tools/support/sha256.hpp"

namespace tarnel::guest {
using tools::Sha256;
using tools::to_hex;
}  // namespace tarnel::guest
