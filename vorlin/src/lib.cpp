/*
 * Finds and opens shared libraries at run time, looks up their entry points, and defines the
 * exported counter words. Base names are expanded into candidate file names, open_library returns
 * the handle of the first that loads, and resolve_symbols writes the addresses into the caller's
 * table in the order of the names. Failure in either step ends in a panic, not an error value.
 * OnceGuard::run is the separate piece that lets concurrent callers share one successful run of a
 * fill function.
 */
#include "lib.hpp"

#include <dlfcn.h>

#include <cstdio>

#include "zev/panic.hpp"

// The exported GPU counter group. Plain zero-initialised words (uninitialised data, so no code
// runs at load); every change goes through std::atomic_ref.
#define VORLIN_EXPORTED_COUNTER(name) \
  alignas(8) __attribute__((visibility("default"))) constinit std::uint64_t name = 0

extern "C" {
VORLIN_EXPORTED_COUNTER(__vorlin_fuel_used);
VORLIN_EXPORTED_COUNTER(__vorlin_runtime_signature);
VORLIN_EXPORTED_COUNTER(__vorlin_host_memory_used);
VORLIN_EXPORTED_COUNTER(__vorlin_device_memory_used);
}

// The macro aligns each word to 8 bytes; a platform where atomic_ref needs more fails to build
// here.
static_assert(std::atomic_ref<std::uint64_t>::required_alignment <= 8);

namespace vorlin {

// On a 64-bit build "cuda" gives libcuda.so, libcuda64.so, libcuda64_12.so, libcuda64_126.so,
// libcuda64_126_0.so, libcuda64_120_6.so and so on to libcuda.so.1. Order matters, since
// open_library keeps the first that loads.
std::vector<std::string> get_lib_name_candidates(std::string_view name) {
  const std::string n(name);
  const std::string width = std::to_string(sizeof(void*) * 8);
  const std::string major = std::to_string(kCudaMajor);
  const std::string minor = std::to_string(kCudaMinor);
  const std::string wide = "lib" + n + width;
  return {
      "lib" + n + ".so",
      wide + ".so",
      wide + "_" + major + ".so",
      wide + "_" + major + minor + ".so",
      wide + "_" + major + minor + "_0.so",
      wide + "_" + major + "0_" + minor + ".so",
      wide + "_10.so",
      wide + "_" + major + "0_0.so",
      wide + "_9.so",
      "lib" + n + ".so." + major,
      "lib" + n + ".so.11",
      "lib" + n + ".so.10",
      "lib" + n + ".so.1",
  };
}

std::vector<std::string> get_lib_name_candidates(std::span<const char* const> names) {
  std::vector<std::string> all;
  for (const char* name : names) {
    for (std::string& candidate : get_lib_name_candidates(name))
      all.push_back(std::move(candidate));
  }
  return all;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters. They pass through unchanged, so UTF-8 text survives, while byte 0x1b
        // becomes \x1b.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

void panic_no_lib_found(std::string_view name, const std::vector<std::string>& candidates) {
  std::string list = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) list += ", ";
    list += quote(candidates[i]);
  }
  list += "]";
  zev::panic("Unable to dynamically load the \"" + std::string(name) +
             "\" shared library - searched for library names: " + list +
             ". Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library. If "
             "the shared library is present on the system under a different name than one of "
             "those listed above, please open a GitHub issue.");
}

void* open_library(std::span<const char* const> base_names) {
  const std::vector<std::string> candidates = get_lib_name_candidates(base_names);
  for (const std::string& candidate : candidates) {
    if (void* handle = dlopen(candidate.c_str(), RTLD_LAZY | RTLD_LOCAL)) return handle;
    dlerror();  // a candidate that does not open reports nothing
  }
  // An empty list of base names yields no candidates and lands here too, with an empty name.
  panic_no_lib_found(base_names.empty() ? "" : base_names.front(), candidates);
}

// `out` needs room for names.size() entries. A failure at entry i leaves the earlier ones written,
// so the table counts as filled only when this returns.
void resolve_symbols(void* handle, std::span<const char* const> names, void** out) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Clears any older error, so that the text read after dlsym belongs to this lookup.
    dlerror();
    void* address = dlsym(handle, names[i]);
    const char* error = dlerror();
    if (error == nullptr && address != nullptr) {
      out[i] = address;
      continue;
    }
    // A symbol that exists but resolves to null cannot be called either.
    std::string message = std::string("Expected symbol in library: ") +
                          (error != nullptr ? error : std::string(names[i]) + " resolves to null");
    // The library is of no use: close it, so that the next search opens whatever is then found
    // under the candidate names instead of the loader handing back this same object.
    dlclose(handle);
    // The message already holds its own copy of the loader's text, whose buffer dlclose may
    // overwrite.
    zev::panic(message);
  }
}

// fill() must not call run() on the same guard: it would wait for itself forever.
void OnceGuard::run(void (*fill)()) {
  for (;;) {
    std::uint32_t seen = state_.load(std::memory_order_acquire);
    if (seen == kComplete) return;
    if (seen == kRunning) {
      // Waking only means the state has changed; the loop reads it again to see whether the run
      // completed or failed.
      state_.wait(kRunning, std::memory_order_acquire);
      continue;
    }
    // Only one thread moves the guard to running; a loser goes round again and waits or returns.
    if (!state_.compare_exchange_strong(seen, kRunning, std::memory_order_acquire,
                                        std::memory_order_acquire)) {
      continue;
    }
    try {
      fill();
    } catch (...) {
      // The state is reset before waiters are woken, so one of them can claim the next run;
      // without the wake-up they would stay blocked.
      state_.store(kNotStarted, std::memory_order_release);
      state_.notify_all();
      throw;
    }
    // The release store pairs with the acquire loads, so a caller that sees kComplete also sees
    // what fill() wrote.
    state_.store(kComplete, std::memory_order_release);
    state_.notify_all();
    return;
  }
}

}  // namespace vorlin
