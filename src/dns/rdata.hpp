#pragma once
// Whether the data of a record reads as its type's published wire format.

#include <cstddef>
#include <cstdint>

#include "dns/name.hpp"

namespace tarnel::dns {

// The data lies in message[begin, end), which the caller has bounded by the datagram. Empty data
// and the data of types outside the known set pass unread; names inside may point anywhere below
// themselves in the message.
ReadError check_rdata(Bytes message, std::size_t begin, std::size_t end, std::uint16_t type);

}  // namespace tarnel::dns
