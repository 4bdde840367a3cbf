// Shared pieces of the libraries' error values and texts.
#pragma once

#include <span>
#include <string>

#include "vorlin/cuda_status.hpp"

namespace vorlin {

// The identifier of `code` in `table`; a code the table does not hold is written as its number.
inline std::string identifier_text(std::span<const status::StatusName> table, int code) {
  const char* name = status::name_of(table, code);
  return name != nullptr ? std::string(name) : std::to_string(code);
}

// What a library with plain errors says about its status type: the error's type name, the
// success value and the identifier table. Specialised beside each such library's result layer.
template <class S>
struct PlainStatus;

// The error of a library whose errors carry no description (cuBLAS, cuRAND, NVRTC): one failed
// status, shown as "<TypeName>(<identifier>)". A plain value.
template <class S>
class PlainError {
 public:
  using Status = S;
  static constexpr S kSuccess = PlainStatus<S>::kSuccess;

  constexpr explicit PlainError(S code) : code_(code) {}
  constexpr S code() const { return code_; }
  std::string to_string() const {
    return std::string(PlainStatus<S>::kTypeName) + "(" +
           identifier_text(PlainStatus<S>::kTable, code_) + ")";
  }
  friend constexpr bool operator==(PlainError, PlainError) = default;

 private:
  S code_;
};

}  // namespace vorlin
