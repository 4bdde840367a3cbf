// The host's heap, as a module sees it through its four imported heap functions.
//
// It is a checked heap: every block is recorded with its size and alignment, and a release or
// resize that does not match its block fails loudly (message on standard error, then abort).
// Test programs use the hooks below to make allocations fail and to observe the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace zev::host {

struct HeapStats {
  std::uint64_t live_blocks = 0;
  std::uint64_t live_bytes = 0;
  std::uint64_t allocations = 0;  // allocate calls that succeeded
  std::uint64_t resizes = 0;
  std::uint64_t releases = 0;
};

HeapStats heap_stats();

// The next `count` allocate or resize requests return null, as an exhausted heap would.
void heap_fail_next(std::uint64_t count = 1);

// Called by the allocation-failure handler before it aborts the process, for instance to report
// the module's counters at that moment.
void set_alloc_failure_hook(std::function<void(std::size_t size, std::size_t align)> hook);

}  // namespace zev::host
