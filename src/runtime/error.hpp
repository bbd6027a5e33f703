#pragma once
// I/O errors as values. An Error is an OS errno, a message of our own, or a write that accepted
// nothing; Result<T> holds a T or an Error and is what every fallible runtime operation returns.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnel::runtime {

class Error {
 public:
  static Error os(int errno_value);
  static Error message(std::string text);  // e.g. "path must be shorter than SUN_LEN"
  // A write the stream accepted nothing of, while bytes were left to write; reads "write zero".
  static Error write_zero();

  int os_code() const { return os_code_; }  // 0 when not an OS error
  bool is_write_zero() const { return kind_ == Kind::WriteZero; }
  // OS errors: the C library's description + " (os error N)", e.g. "Broken pipe (os error 32)".
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  enum class Kind : unsigned char { Os, Message, WriteZero };
  Error(Kind kind, int os_code, std::string text)
      : kind_(kind), os_code_(os_code), message_(std::move(text)) {}
  Kind kind_ = Kind::Message;
  int os_code_ = 0;
  std::string message_;
};

// The same rendering as Error::os(errno_value).text().
std::string os_error_text(int errno_value);

template <class T>
class [[nodiscard]] Result {
 public:
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;  // success
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  void value() const {}
  const Error& error() const { return error_; }

 private:
  Error error_ = Error::message("");
  bool failed_ = false;
};

}  // namespace tarnel::runtime
