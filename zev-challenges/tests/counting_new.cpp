// Global operator new and delete for the test program that count, per thread, the bytes requested,
// so that tests can tell which allocations go through the C++ heap (the host's heap inside a
// module). The other forms of the standard library forward to these two.
#include "counting_new.hpp"

#include <cstdlib>
#include <new>

thread_local std::size_t zev_test_new_bytes = 0;

void* operator new(std::size_t n) {
  zev_test_new_bytes += n;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
