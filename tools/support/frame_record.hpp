#pragma once
// The record of the daemon's frames socket: a 4-byte big-endian length, then the Ethernet frame
// of that length. tap-bridge and the tests that play the frames client build and cut these.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnel::tools {

inline constexpr std::size_t record_header_len = 4;
// The longest frame a record may carry: the daemon ends the link at a longer (or empty) one.
inline constexpr std::size_t max_frame_len = 65536;

// The length word of a record; any value, so that a test can send one the daemon refuses.
std::array<std::uint8_t, record_header_len> record_header(std::uint32_t len);
// The length a record's first four bytes give.
std::uint32_t record_len(const std::uint8_t* header);

// Appends the record of `frame` to `out`.
void append_record(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> frame);
std::vector<std::uint8_t> frame_record(std::span<const std::uint8_t> frame);

// The next record's frame from a blocking socket; nothing at the end of the stream or on an
// error, a receive timeout included.
std::optional<std::vector<std::uint8_t>> read_record(int fd);

}  // namespace tarnel::tools
