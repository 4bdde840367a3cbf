/*
 * Gives a failed runtime status its texts, asking the runtime library for name and description at
 * each call but taking to_string's identifier from the status table.
 */
#include "runtime/result.hpp"

#include "runtime/sys.hpp"

#include "lib.hpp"
#include "status_text.hpp"

namespace vorlin::runtime::result {

const char* RuntimeError::error_name() const { return sys::cudaGetErrorName(code_); }

const char* RuntimeError::error_string() const { return sys::cudaGetErrorString(code_); }

std::string RuntimeError::to_string() const {
  const char* description = error_string();
  // The fallback text keeps a null pointer from reaching quote.
  return "RuntimeError(" + identifier_text(status::kRuntimeStatuses, code_) + ", " +
         quote(description != nullptr ? description
                                      : "<Failure when calling cudaGetErrorString()>") +
         ")";
}

}  // namespace vorlin::runtime::result
