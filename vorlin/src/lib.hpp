// Run-time loading of the NVIDIA libraries, shared by the six library tables, and the exported
// GPU counter group.
//
// Every table is filled the same way: the candidate file names of the library's base names are
// tried in order with the platform loader (lazy binding, local visibility); the first one that
// opens must provide every entry of the table, or the fill fails. Nothing of the vendor libraries
// is linked when the module is built.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Exported GPU counters: 8-byte words, zero at load, changed only through relaxed atomic
// read-modify-writes. The host reads them by name.
extern "C" {
extern std::uint64_t __vorlin_fuel_used;
extern std::uint64_t __vorlin_runtime_signature;
extern std::uint64_t __vorlin_host_memory_used;
extern std::uint64_t __vorlin_device_memory_used;
}

namespace vorlin {

// The CUDA release whose interface the tables declare; it is part of the candidate file names.
inline constexpr int kCudaMajor = 12;
inline constexpr int kCudaMinor = 6;

// The 13 file names tried for base name `name`, in search order. The base name keeps its case.
std::vector<std::string> get_lib_name_candidates(std::string_view name);

// The candidates of every base name, in order (26 names for the driver's two base names).
std::vector<std::string> get_lib_name_candidates(std::span<const char* const> names);

// The not-found failure: a panic naming the first base name and every candidate tried.
[[noreturn]] void panic_no_lib_found(std::string_view name,
                                     const std::vector<std::string>& candidates);

// Opens the first candidate of the base names that the loader can open; panics when none does.
void* open_library(std::span<const char* const> base_names);

// Looks up every name in `handle`, in order, into out[i]. A missing symbol ends the fill with the
// panic "Expected symbol in library: <the loader's description>", after closing the handle.
void resolve_symbols(void* handle, std::span<const char* const> names, void** out);

// Text in double quotes, with backslash escapes for quotes, backslashes and control characters.
std::string quote(std::string_view text);

// One-time initialisation with three states. A failed run (the filler throws) puts the guard
// back to not started, so the next caller runs the whole fill again; callers arriving while a
// run is in progress block until it ends, and then either find the guard complete or one of them
// starts again. No constructor runs at load.
class OnceGuard {
 public:
  static constexpr std::uint32_t kNotStarted = 0;
  static constexpr std::uint32_t kRunning = 1;
  static constexpr std::uint32_t kComplete = 2;

  constexpr OnceGuard() = default;
  OnceGuard(const OnceGuard&) = delete;
  OnceGuard& operator=(const OnceGuard&) = delete;

  bool is_complete() const noexcept { return state_.load(std::memory_order_acquire) == kComplete; }
  std::uint32_t state() const noexcept { return state_.load(std::memory_order_acquire); }

  // Runs fill() unless the guard is complete; returns once it is. Rethrows a failing fill.
  void run(void (*fill)());

 private:
  std::atomic<std::uint32_t> state_{kNotStarted};
};

// Operations on the exported GPU counters. All are single relaxed atomic operations on
// process-wide words; sums wrap modulo 2^64.
struct RTSigFuel {
  static std::uint64_t fuel_used() { return load(__vorlin_fuel_used); }
  static std::uint64_t runtime_signature() { return load(__vorlin_runtime_signature); }
  static std::uint64_t host_memory_used() { return load(__vorlin_host_memory_used); }
  static std::uint64_t device_memory_used() { return load(__vorlin_device_memory_used); }

  // Takes the fuel charged since the last take and leaves 0.
  static std::uint64_t take_fuel_used() {
    return ref(__vorlin_fuel_used).exchange(0, std::memory_order_relaxed);
  }
  // A math-library call: its fuel is added and its signature constant folded in by XOR.
  static void charge(std::uint64_t fuel, std::uint64_t signature) {
    ref(__vorlin_fuel_used).fetch_add(fuel, std::memory_order_relaxed);
    ref(__vorlin_runtime_signature).fetch_xor(signature, std::memory_order_relaxed);
  }
  static void add_host_memory_used(std::uint64_t n) { add(__vorlin_host_memory_used, n); }
  static void remove_host_memory_used(std::uint64_t n) { add(__vorlin_host_memory_used, 0 - n); }
  static void add_device_memory_used(std::uint64_t n) { add(__vorlin_device_memory_used, n); }
  static void remove_device_memory_used(std::uint64_t n) {
    add(__vorlin_device_memory_used, 0 - n);
  }

 private:
  static std::atomic_ref<std::uint64_t> ref(std::uint64_t& word) {
    return std::atomic_ref<std::uint64_t>(word);
  }
  static std::uint64_t load(std::uint64_t& word) {
    return ref(word).load(std::memory_order_relaxed);
  }
  static void add(std::uint64_t& word, std::uint64_t n) {
    ref(word).fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace vorlin
