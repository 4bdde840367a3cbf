// Unrecoverable conditions (a vendor library that cannot be found, a poisoned lock, hyperparameter
// text that is not a JSON object, ...) are raised as a Panic. Only the places that are meant to
// capture a panic catch it; everywhere else it unwinds to the top and ends the process.
#pragma once

#include <stdexcept>
#include <string>

namespace zev {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
  explicit Panic(const char* message) : std::runtime_error(message) {}
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

}  // namespace zev
