// The module's global operator new and delete, on top of the host's heap.
//
// Every block carries a header in front of it: max(16, alignment) bytes, whose last 8 hold the
// size that was asked for. The header lets an unsized delete hand the host the block's true size
// and lets the metering pass account for it at unsized release sites. The host sees one block of
// size + header bytes; which side releases it does not matter, since both use the same four
// functions.
//
// The counters are not touched here: accounting happens at the call sites in metered code.
#include <cstddef>
#include <cstdint>
#include <new>

#include "zev/heap.hpp"

namespace {

constexpr std::size_t kDefaultAlign = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
// The largest request the counters accept; the header added on top still fits a size_t.
constexpr std::size_t kMaxRequest = static_cast<std::size_t>(PTRDIFF_MAX);

std::size_t header_size(std::size_t align) { return align > 16 ? align : 16; }

void* allocate(std::size_t size, std::size_t align) {
  if (size > kMaxRequest) throw std::bad_array_new_length();
  if (align < kDefaultAlign) align = kDefaultAlign;
  std::size_t header = header_size(align);
  auto* base = static_cast<unsigned char*>(__zev_alloc(size + header, align));
  if (base == nullptr) __zev_alloc_error_handler(size, align);
  unsigned char* p = base + header;
  reinterpret_cast<std::uint64_t*>(p)[-1] = size;
  return p;
}

void release(void* p, std::size_t size, std::size_t align) {
  if (p == nullptr) return;
  if (align < kDefaultAlign) align = kDefaultAlign;
  std::size_t header = header_size(align);
  __zev_dealloc(static_cast<unsigned char*>(p) - header, size + header, align);
}

// The module imports all four heap operations, whether or not its code calls each one, so that a
// host lacking any of them fails when it loads the module rather than in the middle of a call.
[[gnu::used]] void* const kHostHeapImports[] = {
    reinterpret_cast<void*>(&__zev_alloc), reinterpret_cast<void*>(&__zev_realloc),
    reinterpret_cast<void*>(&__zev_dealloc), reinterpret_cast<void*>(&__zev_alloc_error_handler)};

std::size_t stored_size(void* p) { return static_cast<std::uint64_t*>(p)[-1]; }

void release_unsized(void* p, std::size_t align) {
  if (p != nullptr) release(p, stored_size(p), align);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n, kDefaultAlign); }
void* operator new[](std::size_t n) { return allocate(n, kDefaultAlign); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return n > kMaxRequest ? nullptr : allocate(n, kDefaultAlign);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return n > kMaxRequest ? nullptr : allocate(n, kDefaultAlign);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return n > kMaxRequest ? nullptr : allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return n > kMaxRequest ? nullptr : allocate(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release_unsized(p, kDefaultAlign); }
void operator delete[](void* p) noexcept { release_unsized(p, kDefaultAlign); }
void operator delete(void* p, std::size_t n) noexcept { release(p, n, kDefaultAlign); }
void operator delete[](void* p, std::size_t n) noexcept { release(p, n, kDefaultAlign); }
void operator delete(void* p, const std::nothrow_t&) noexcept {
  release_unsized(p, kDefaultAlign);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  release_unsized(p, kDefaultAlign);
}
void operator delete(void* p, std::align_val_t a) noexcept {
  release_unsized(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  release_unsized(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t n, std::align_val_t a) noexcept {
  release(p, n, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t n, std::align_val_t a) noexcept {
  release(p, n, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release_unsized(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  release_unsized(p, static_cast<std::size_t>(a));
}
