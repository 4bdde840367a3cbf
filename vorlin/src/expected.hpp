// The value of a device-layer operation: success with the operation's outputs, or the library's
// error value. Expected failures of vendor calls are values, never exceptions.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace vorlin {

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace vorlin

namespace vorlin {

// Status to result, for error types that name their status type (E::Status) and its success
// value (E::kSuccess): success, or E holding the failed status.
template <class E>
Expected<void, E> check_status(typename E::Status status) {
  if (status == E::kSuccess) return {};
  return E(status);
}

// Calls call(&out) for a vendor entry with one output parameter; the output is read only when the
// call succeeds.
template <class T, class E, class F>
Expected<T, E> output_of(F&& call) {
  T out{};
  const typename E::Status status = call(&out);
  if (status != E::kSuccess) return E(status);
  return out;
}

}  // namespace vorlin
