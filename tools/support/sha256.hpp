#pragma once
// SHA-256 (FIPS 180-4), so that the tools and the guest tests can compare what one end sent with
// what the other got without keeping the bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tarnel::tools {

class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 32> finish();  // the digest; the object is spent afterwards
  std::string finish_hex();

 private:
  void compress(const std::uint8_t* block);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t block_len_ = 0;
  std::uint64_t total_len_ = 0;
};

std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace tarnel::tools
