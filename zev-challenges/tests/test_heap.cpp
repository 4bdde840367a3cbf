// The host's four heap operations for test programs that are not linked with the host library.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zev/heap.hpp"

extern "C" {

void* __zev_alloc(std::size_t size, std::size_t align) {
  // posix_memalign rejects alignments below the size of a pointer, so smaller requests are raised
  // to it.
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  return posix_memalign(&p, align, size) == 0 ? p : nullptr;
}

// Copies the smaller size: growing 16 bytes to 64 copies 16. If allocation fails, the old block
// stays valid and still belongs to the caller.
void* __zev_realloc(void* ptr, std::size_t old_size, std::size_t align, std::size_t new_size) {
  void* p = __zev_alloc(new_size, align);
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, old_size < new_size ? old_size : new_size);
  std::free(ptr);
  return p;
}

void __zev_dealloc(void* ptr, std::size_t, std::size_t) { std::free(ptr); }

void __zev_alloc_error_handler(std::size_t size, std::size_t align) {
  std::fprintf(stderr, "allocation of %zu bytes (alignment %zu) failed\n", size, align);
  std::abort();
}
}
