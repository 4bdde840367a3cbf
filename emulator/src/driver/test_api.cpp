// The emulator's own test interface (emulator/include/zev_emulator.hpp).
#include <cstring>

#include "core/emulator.hpp"

using namespace zev_emu;

extern "C" {

// Lets tests read the emulator's statistics, leaks and call counts and change its settings, taking
// the state's lock where State is read.
__attribute__((visibility("default"))) int zevEmuStats(ZevEmuStats* out) {
  if (!out) return -1;
  State& s = state();
  std::lock_guard lock(s.mu);
  *out = stats(s);
  return 0;
}

// Returns the full length without the terminator, even when the copy is cut: a size of 5 for 10
// characters copies 4 and returns 10. A null buffer therefore asks for the length.
__attribute__((visibility("default"))) size_t zevEmuLeakReport(char* buffer, size_t size) {
  State& s = state();
  std::string text;
  {
    std::lock_guard lock(s.mu);
    text = leak_report(s);
  }
  if (buffer && size > 0) {
    const size_t n = std::min(size - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

__attribute__((visibility("default"))) uint64_t zevEmuCallCount(const char* entry) {
  return entry ? call_count(entry) : 0;
}

__attribute__((visibility("default"))) void zevEmuResetCounts(void) { reset_call_counts(); }

__attribute__((visibility("default"))) int zevEmuConfigure(const char* name, const char* value) {
  return name && value && configure(name, value) ? 0 : -1;
}

}  // extern "C"
