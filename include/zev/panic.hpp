// Unrecoverable conditions (a vendor library that cannot be found, a poisoned lock, hyperparameter
// text that is not a JSON object, ...) are raised as a Panic. Only the places that are meant to
// capture a panic catch it; everywhere else it unwinds to the top and ends the process.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace zev {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
  explicit Panic(const char* message) : std::runtime_error(message) {}
};

[[noreturn]] inline void panic(const std::string& message) { throw Panic(message); }

// A panic that arises where nothing may be thrown is deferred instead. That is the case in a
// destructor: it is noexcept, it may run inside the noexcept destructor of whatever holds the
// object (a result, an optional, a container), and it may run while another panic unwinds; a
// throw there would end the process with std::terminate. The deferred panic is kept for the
// calling thread and raised by raise_deferred_panic, at a point that can throw: the module
// entry's capture calls it once the solve path has returned, so the panic reaches the capture
// wherever the failing object lived. Only the first deferred panic is kept.
//
// The storage is trivially destructible (a pointer and a flag): a thread-local with a destructor
// would register it to run when the thread ends, and in a metered module no metered code may run
// after the call has returned, at thread exit or at process exit. A message deferred on a thread
// that never raises it stays allocated.
namespace detail {
inline thread_local std::string* deferred_panic = nullptr;
inline thread_local bool deferred_panic_lost = false;  // its message could not be stored
}  // namespace detail

inline void defer_panic(const std::string& message) noexcept {
  if (detail::deferred_panic != nullptr || detail::deferred_panic_lost) return;
  try {
    detail::deferred_panic = new std::string(message);
  } catch (...) {
    detail::deferred_panic_lost = true;
  }
}

inline bool has_deferred_panic() noexcept {
  return detail::deferred_panic != nullptr || detail::deferred_panic_lost;
}

// Forgets a deferred panic; for a capture that has already turned a panic into its error.
inline void discard_deferred_panic() noexcept {
  delete std::exchange(detail::deferred_panic, nullptr);
  detail::deferred_panic_lost = false;
}

// Raises the deferred panic of the calling thread, if there is one; it is then no longer kept.
inline void raise_deferred_panic() {
  if (!has_deferred_panic()) return;
  std::unique_ptr<std::string> message(std::exchange(detail::deferred_panic, nullptr));
  detail::deferred_panic_lost = false;
  panic(message ? *message : std::string("a deferred panic whose message was lost"));
}

}  // namespace zev
