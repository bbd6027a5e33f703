#include "runtime/error.hpp"

#include <cstring>

namespace tarnel::runtime {

Error Error::os(int errno_value) { return Error(Kind::Os, errno_value, {}); }

Error Error::message(std::string text) { return Error(Kind::Message, 0, std::move(text)); }

Error Error::write_zero() { return Error(Kind::WriteZero, 0, "write zero"); }

std::string Error::text() const { return os_code_ != 0 ? os_error_text(os_code_) : message_; }

std::string os_error_text(int errno_value) {
  // strerrordesc_np is the untranslated (C locale) description; unknown numbers have none.
  const char* description = ::strerrordesc_np(errno_value);
  std::string text =
      description != nullptr ? description : "Unknown error " + std::to_string(errno_value);
  return text + " (os error " + std::to_string(errno_value) + ")";
}

}  // namespace tarnel::runtime
