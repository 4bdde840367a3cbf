// The host's checked heap and the four C functions that modules import by name.
#include "zev/host/checked_heap.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "zev/heap.hpp"

namespace zev::host {
namespace {

// The size and alignment as the module asked for them, not as raw_alloc rounds them up; a resize
// or release has to name the same two values.
struct Block {
  std::size_t size;
  std::size_t align;
};

// The mutex guards the other members. It is not recursive, so code that holds it must not call a
// function that locks it again.
struct Heap {
  std::mutex mu;
  std::unordered_map<void*, Block> blocks;
  HeapStats stats;
  // How many of the coming allocations and resizes are to return null without being tried; 0 lets
  // them through.
  std::uint64_t fail_next = 0;
  std::function<void(std::size_t, std::size_t)> failure_hook;
};

// Never destroyed: modules may release blocks while the process exits.
Heap& heap() {
  static Heap* h = new Heap();
  return *h;
}

// Reports a misuse and ends the process. A null block means there is no record to compare with;
// otherwise the recorded size and alignment are printed beside those the caller gave.
[[noreturn]] void fail(const char* what, void* ptr, std::size_t size, std::size_t align,
                       const Block* block) {
  if (block != nullptr) {
    std::fprintf(stderr,
                 "zev checked heap: %s of block %p with size %zu and alignment %zu, but the block "
                 "has size %zu and alignment %zu\n",
                 what, ptr, size, align, block->size, block->align);
  } else {
    std::fprintf(stderr,
                 "zev checked heap: %s of %p (size %zu, alignment %zu), which is not a live block\n",
                 what, ptr, size, align);
  }
  std::abort();
}

// A power of two shares no bit with the number below it: 8 & 7 is 0, while 12 & 11 is 8. Zero
// needs its own test, since the mask alone would accept it.
bool valid_align(std::size_t align) { return align != 0 && (align & (align - 1)) == 0; }

void* raw_alloc(std::size_t size, std::size_t align) {
  // posix_memalign refuses alignments smaller than a pointer, so small ones are raised: 1 becomes
  // alignof(std::max_align_t). An empty request asks for one byte, which gives it an address of
  // its own to serve as the key in blocks.
  std::size_t a = align < alignof(std::max_align_t) ? alignof(std::max_align_t) : align;
  void* p = nullptr;
  if (posix_memalign(&p, a, size == 0 ? 1 : size) != 0) return nullptr;
  return p;
}

// The live block at ptr, which must have exactly this size and alignment. Lock held.
std::unordered_map<void*, Block>::iterator checked_block(Heap& h, const char* what, void* ptr,
                                                         std::size_t size, std::size_t align) {
  auto it = h.blocks.find(ptr);
  if (it == h.blocks.end()) fail(what, ptr, size, align, nullptr);
  if (it->second.size != size || it->second.align != align) {
    Block b = it->second;
    fail(what, ptr, size, align, &b);
  }
  return it;
}

// Must be called with the lock held.
bool take_failure(Heap& h) {
  // With a count of 2, the next two calls fail and the third goes through.
  if (h.fail_next == 0) return false;
  --h.fail_next;
  return true;
}

}  // namespace

HeapStats heap_stats() {
  Heap& h = heap();
  std::lock_guard lock(h.mu);
  return h.stats;
}

void heap_fail_next(std::uint64_t count) {
  Heap& h = heap();
  std::lock_guard lock(h.mu);
  h.fail_next = count;
}

void set_alloc_failure_hook(std::function<void(std::size_t, std::size_t)> hook) {
  Heap& h = heap();
  std::lock_guard lock(h.mu);
  h.failure_hook = std::move(hook);
}

}  // namespace zev::host

using zev::host::Block;
using zev::host::heap;

extern "C" {

__attribute__((visibility("default"))) void* __zev_alloc(std::size_t size, std::size_t align) {
  auto& h = heap();
  if (!zev::host::valid_align(align)) zev::host::fail("allocation", nullptr, size, align, nullptr);
  {
    // A planned failure returns before anything is allocated or counted.
    std::lock_guard lock(h.mu);
    if (zev::host::take_failure(h)) return nullptr;
  }
  void* p = zev::host::raw_alloc(size, align);
  if (p == nullptr) return nullptr;
  std::lock_guard lock(h.mu);
  h.blocks[p] = Block{size, align};
  h.stats.live_blocks++;
  h.stats.live_bytes += size;
  h.stats.allocations++;
  return p;
}

__attribute__((visibility("default"))) void* __zev_realloc(void* ptr, std::size_t old_size,
                                                           std::size_t align,
                                                           std::size_t new_size) {
  auto& h = heap();
  {
    std::lock_guard lock(h.mu);
    // Checked before a planned failure is taken, so a wrong size aborts even then.
    zev::host::checked_block(h, "resize", ptr, old_size, align);
    if (zev::host::take_failure(h)) return nullptr;
  }
  void* p = zev::host::raw_alloc(new_size, align);
  // The old block has not been touched yet, so after a null result it is still live with its old
  // size.
  if (p == nullptr) return nullptr;
  std::memcpy(p, ptr, old_size < new_size ? old_size : new_size);
  std::free(ptr);
  std::lock_guard lock(h.mu);
  h.blocks.erase(ptr);
  h.blocks[p] = Block{new_size, align};
  h.stats.live_bytes = h.stats.live_bytes - old_size + new_size;
  h.stats.resizes++;
  return p;
}

__attribute__((visibility("default"))) void __zev_dealloc(void* ptr, std::size_t size,
                                                          std::size_t align) {
  auto& h = heap();
  {
    std::lock_guard lock(h.mu);
    // The record goes before the memory is freed: after the free, another thread may be given the
    // same address and record it.
    h.blocks.erase(zev::host::checked_block(h, "release", ptr, size, align));
    h.stats.live_blocks--;
    h.stats.live_bytes -= size;
    h.stats.releases++;
  }
  std::free(ptr);
}

__attribute__((visibility("default"), noreturn)) void __zev_alloc_error_handler(
    std::size_t size, std::size_t align) {
  std::function<void(std::size_t, std::size_t)> hook;
  {
    auto& h = heap();
    std::lock_guard lock(h.mu);
    // Copied out so that the hook runs without the lock and may itself use this heap.
    hook = h.failure_hook;
  }
  std::fprintf(stderr, "zev host: memory allocation of %zu bytes (alignment %zu) failed\n", size,
               align);
  if (hook) hook(size, align);
  std::fflush(nullptr);
  std::abort();
}
}
