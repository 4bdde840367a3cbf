// The heap that a module shares with its host.
//
// The host supplies four C functions, resolved by name when it loads the module; the module leaves
// them undefined and sends all of its heap traffic through them. Host-side programs (the host
// library, test programs) define them. Sizes and alignments are in bytes; a failed allocate or
// resize returns null, after which the caller hands the request to the failure handler, which does
// not return.
//
// Calls of these four functions made from metered code are allocation sites: the metering pass
// updates the memory counters inline immediately before each of them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
void* __zev_alloc(std::size_t size, std::size_t align);
void* __zev_realloc(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size);
void __zev_dealloc(void* ptr, std::size_t size, std::size_t align);
[[noreturn]] void __zev_alloc_error_handler(std::size_t size, std::size_t align);
}

namespace zev::heap {

// Address handed out for requests of 0 bytes: never dereferenced, never passed to the host.
inline void* dangling(std::size_t align) { return reinterpret_cast<void*>(align); }

// Allocates size bytes; a request for 0 bytes touches neither the host nor the counters.
inline void* allocate(std::size_t size, std::size_t align) {
  if (size == 0) return dangling(align);
  void* p = __zev_alloc(size, align);
  if (p == nullptr) __zev_alloc_error_handler(size, align);
  return p;
}

// Releases a block of size bytes; a block without storage (size 0) is not the host's.
inline void release(void* ptr, std::size_t size, std::size_t align) {
  if (size == 0) return;
  __zev_dealloc(ptr, size, align);
}

// Moves a block from old_size to new_size bytes: growing a block without storage is an
// allocation, shrinking to 0 a release.
inline void* resize(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size) {
  if (old_size == 0) return allocate(new_size, align);
  if (new_size == 0) {
    __zev_dealloc(ptr, old_size, align);
    return dangling(align);
  }
  void* p = __zev_realloc(ptr, old_size, align, new_size);
  if (p == nullptr) __zev_alloc_error_handler(new_size, align);
  return p;
}

}  // namespace zev::heap
