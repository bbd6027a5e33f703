/*
 * Puts a length word in front of each outgoing frame and uses it on the way in to know how many
 * bytes to read, so record_header and record_len must stay exact inverses.
 */
#include "tools/support/frame_record.hpp"

#include "tools/support/sockets.hpp"

namespace tarnel::tools {

std::array<std::uint8_t, record_header_len> record_header(std::uint32_t len) {
  return {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
}

std::uint32_t record_len(const std::uint8_t* header) {
  // Each byte is widened before its shift, as a promoted byte shifted by 24 could reach the sign
  // bit; 00 00 05 EA gives 5 * 256 + 234 = 1514.
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
}

void append_record(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> frame) {
  const auto header = record_header(static_cast<std::uint32_t>(frame.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), frame.begin(), frame.end());
}

std::vector<std::uint8_t> frame_record(std::span<const std::uint8_t> frame) {
  std::vector<std::uint8_t> out;
  out.reserve(record_header_len + frame.size());
  append_record(out, frame);
  return out;
}

std::optional<std::vector<std::uint8_t>> read_record(int fd) {
  std::uint8_t header[record_header_len];
  if (!recv_exact(fd, header, sizeof header)) return std::nullopt;
  // A zero length yields an empty frame, not nullopt, since recv_exact succeeds at once for no
  // bytes.
  std::vector<std::uint8_t> frame(record_len(header));
  if (!recv_exact(fd, frame.data(), frame.size())) return std::nullopt;
  return frame;
}

}  // namespace tarnel::tools
