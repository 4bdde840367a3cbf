// The error value of the module's operations: success with the operation's value, or an error
// carrying a message. The message lives on the host's heap, so a result may cross the
// host-module boundary and be released on the other side.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "zev/host_string.hpp"

namespace zev {

class Error {
 public:
  explicit Error(std::string_view message) : message_(message) {}
  std::string_view message() const { return message_.view(); }

 private:
  HostString message_;
};

// Result<T>: a T or an Error. Result<void>: success or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  static Result success() { return {}; }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  Error&& take_error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace zev
