// Loads one build of a workload module and calls it, for bench/metering_overhead.py.
//
//   metering_driver MODULE SYMBOL SCALE REPEATS
//
// Prints one line per call, "ns <wall nanoseconds>", then "result <value>" and, for a metered
// module, "fuel <fuel used>" and "signature <runtime signature>". Every build of a workload is
// given the same heap: the four host heap operations below, on the C library's allocator, so that
// the builds differ only in their instrumentation.
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
__attribute__((visibility("default"))) void* __zev_alloc(std::size_t size, std::size_t align) {
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}
__attribute__((visibility("default"))) void* __zev_realloc(void* ptr, std::size_t old_size,
                                                           std::size_t align,
                                                           std::size_t new_size) {
  void* p = __zev_alloc(new_size, align);
  if (p != nullptr) std::memcpy(p, ptr, old_size < new_size ? old_size : new_size);
  std::free(ptr);
  return p;
}
__attribute__((visibility("default"))) void __zev_dealloc(void* ptr, std::size_t, std::size_t) {
  std::free(ptr);
}
__attribute__((visibility("default"), noreturn)) void __zev_alloc_error_handler(std::size_t size,
                                                                                std::size_t) {
  std::fprintf(stderr, "allocation of %zu bytes failed\n", size);
  std::abort();
}
// The SanitizerCoverage build registers its counters at load; a fuzzer would keep the range.
__attribute__((visibility("default"))) void __sanitizer_cov_8bit_counters_init(char*, char*) {}
}

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s MODULE SYMBOL SCALE REPEATS\n", argv[0]);
    return 2;
  }
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto* work = reinterpret_cast<std::uint64_t (*)(std::uint32_t)>(dlsym(h, argv[2]));
  if (work == nullptr) {
    std::fprintf(stderr, "%s has no %s\n", argv[1], argv[2]);
    return 1;
  }
  auto* fuel = static_cast<std::int64_t*>(dlsym(h, "__fuel_remaining"));
  auto* signature = static_cast<std::uint64_t*>(dlsym(h, "__runtime_signature"));
  if (fuel != nullptr) *fuel = INT64_MAX;
  auto scale = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  long repeats = std::strtol(argv[4], nullptr, 10);
  std::uint64_t result = 0;
  for (long r = 0; r < repeats; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    result = work(scale);
    auto t1 = std::chrono::steady_clock::now();
    std::printf("ns %lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
  }
  std::printf("result %llu\n", static_cast<unsigned long long>(result));
  if (fuel != nullptr) std::printf("fuel %lld\n", static_cast<long long>(INT64_MAX - *fuel));
  if (signature != nullptr)
    std::printf("signature %llu\n", static_cast<unsigned long long>(*signature));
  return 0;
}
