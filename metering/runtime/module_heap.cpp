// The module's global operator new and delete, on top of the host's heap.
//
// Every block carries a header in front of it: max(16, alignment) bytes, whose last 8 hold the
// size that was asked for. The header lets an unsized delete hand the host the block's true size
// and lets the metering pass account for it at unsized release sites. The host sees one block of
// size + header bytes; which side releases it does not matter, since both use the same four
// functions.
//
// The counters are not touched here: accounting happens at the call sites in metered code.
//
// The C++ runtime's exception objects come from the host's heap too (end of this file).
#include <cstddef>
#include <cstdint>
#include <cstring>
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
void operator delete(void* p, const std::nothrow_t&) noexcept { release_unsized(p, kDefaultAlign); }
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

// Exception objects. The C++ runtime linked into the module would take them from the C library's
// heap, with an emergency pool of its own that a constructor allocates when the module is loaded.
// Its four allocation entry points are defined here instead, on the host's heap, so that the
// host sees every block the module holds and loading the module allocates nothing; the runtime's
// own versions, their pool and its constructor are then not linked in at all (a link that pulled
// them in anyway would fail on the duplicate definitions).
//
// The runtime keeps its bookkeeping for a thrown object directly in front of the object (128
// bytes on 64-bit targets). The block reserves more than that, zeroed as the runtime expects,
// and keeps its own size in its first 8 bytes, outside the runtime's part.
namespace {

constexpr std::size_t kExceptionHeader = 256;
// The alignment of the unwinder's header and of a thrown object: the largest fundamental one.
constexpr std::size_t kExceptionAlign = 16;
// A dependent exception (std::rethrow_exception) is a fixed record of the runtime's, smaller
// than this.
constexpr std::size_t kDependentException = 256;

void* exception_block(std::size_t size) {
  void* p = __zev_alloc(size, kExceptionAlign);
  if (p == nullptr) __zev_alloc_error_handler(size, kExceptionAlign);
  std::memset(p, 0, size < kExceptionHeader ? size : kExceptionHeader);
  return p;
}

}  // namespace

extern "C" void* __cxa_allocate_exception(std::size_t thrown_size) noexcept {
  std::size_t size = thrown_size > kMaxRequest ? SIZE_MAX : kExceptionHeader + thrown_size;
  auto* base = static_cast<unsigned char*>(exception_block(size));
  reinterpret_cast<std::uint64_t*>(base)[0] = size;
  return base + kExceptionHeader;
}

extern "C" void __cxa_free_exception(void* thrown) noexcept {
  unsigned char* base = static_cast<unsigned char*>(thrown) - kExceptionHeader;
  __zev_dealloc(base, reinterpret_cast<std::uint64_t*>(base)[0], kExceptionAlign);
}

extern "C" void* __cxa_allocate_dependent_exception() noexcept {
  return exception_block(kDependentException);
}

extern "C" void __cxa_free_dependent_exception(void* p) noexcept {
  __zev_dealloc(p, kDependentException, kExceptionAlign);
}
