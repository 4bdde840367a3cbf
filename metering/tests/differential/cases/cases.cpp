// Hand-written programs for the differential check: the shapes of code that generated C programs
// never contain. Every case is an exported void() function that prints what it computed, so
// that the two builds are also seen to compute the same.
#include <pthread.h>
#include <setjmp.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zev/heap.hpp"

#define CASE extern "C" __attribute__((visibility("default"))) void

namespace {

volatile std::uint64_t g_sink;

__attribute__((noinline)) std::uint64_t mix(std::uint64_t x) {
  return (x ^ (x >> 29)) * 0xbf58476d1ce4e5b9ULL + g_sink;
}

void report(const char* what, std::uint64_t value) {
  std::printf("%s %llu\n", what, static_cast<unsigned long long>(value));
}

// --- exceptions and cleanups ---

struct Noisy {
  std::uint64_t* count;
  explicit Noisy(std::uint64_t* c) : count(c) { ++*count; }
  ~Noisy() { *count += mix(*count) & 3; }
};

__attribute__((noinline)) void throw_at(int depth, std::uint64_t* count) {
  Noisy n(count);
  std::string text(32 + static_cast<std::size_t>(depth), 'x');
  if (depth == 0) throw std::runtime_error(text);
  throw_at(depth - 1, count);
  *count += text.size();
}

__attribute__((noinline)) std::uint64_t rethrow_through(int depth, std::uint64_t* count) {
  try {
    throw_at(depth, count);
  } catch (const std::runtime_error& e) {
    *count += e.what()[0];
    throw;
  }
  return 0;
}

[[noreturn]] __attribute__((noinline)) void panic_after(int n) {
  std::uint64_t acc = 0;
  for (int i = 0; i < n; ++i) acc = mix(acc + static_cast<std::uint64_t>(i));
  throw std::logic_error(std::to_string(acc));
}

// --- closing calls ---

__attribute__((noinline)) std::uint64_t tail_b(std::uint64_t x, int n);
__attribute__((noinline)) std::uint64_t tail_a(std::uint64_t x, int n) {
  if (n == 0) return x;
  [[clang::musttail]] return tail_b(x * 3 + 1, n - 1);
}
__attribute__((noinline)) std::uint64_t tail_b(std::uint64_t x, int n) {
  if (n == 0) return x ^ 1;
  [[clang::musttail]] return tail_a(x / 2 + 7, n - 1);
}

__attribute__((noinline)) std::uint64_t closing_plain(std::uint64_t x) { return mix(x + 1); }

using Step = std::uint64_t (*)(std::uint64_t);
Step volatile g_step = closing_plain;

__attribute__((noinline)) std::uint64_t closing_indirect(std::uint64_t x) {
  for (int i = 0; i < 3; ++i) x += static_cast<std::uint64_t>(i) * x;
  return g_step(x);
}

// --- intrinsics at the end ---

struct Block {
  std::uint64_t words[16];
};
Block g_a{{1, 2, 3}}, g_b;
Block* volatile g_src = &g_a;
Block* volatile g_dst = &g_b;

__attribute__((noinline)) void end_memcpy(int n) {
  Block* s = g_src;
  for (int i = 0; i < n; ++i) s->words[i & 15] += mix(static_cast<std::uint64_t>(i));
  std::memcpy(g_dst, s, sizeof(Block));
}
__attribute__((noinline)) void end_memset(int n) {
  for (int i = 0; i < n; ++i) g_sink = mix(static_cast<std::uint64_t>(i));
  std::memset(g_dst, 0, sizeof(Block));
}
__attribute__((noinline)) void end_memmove(int n) {
  for (int i = 0; i < n; ++i) g_a.words[i & 15] ^= static_cast<std::uint64_t>(i);
  Block* d = g_dst;
  std::memmove(d->words + 1, d->words, 8 * sizeof(std::uint64_t));
}
__attribute__((noinline)) std::uint32_t end_rotl(int n) {
  std::uint32_t x = 1;
  for (int i = 0; i < n; ++i) x = x * 2654435761u + static_cast<std::uint32_t>(g_sink);
  return std::rotl(x, 13);
}
__attribute__((noinline)) double end_fabs(int n) {
  double x = 0.5;
  for (int i = 0; i < n; ++i) x = x * -1.5 + static_cast<double>(g_sink);
  return std::fabs(x);
}
__attribute__((noinline)) int end_popcount(int n) {
  unsigned x = 7;
  for (int i = 0; i < n; ++i) x = x * 1103515245u + 12345u + static_cast<unsigned>(g_sink);
  return __builtin_popcount(x);
}
__attribute__((noinline)) double end_sqrt(int n) {
  double x = 2;
  for (int i = 0; i < n; ++i) x += static_cast<double>(i) + static_cast<double>(g_sink);
  return std::sqrt(x);
}
__attribute__((noinline)) std::uint64_t end_minmax(std::uint64_t a, std::uint64_t b) {
  for (int i = 0; i < 4; ++i) a = mix(a);
  return std::min(a, b);
}

// --- asm goto and inline asm ---

__attribute__((noinline)) int asm_goto_loop(int n) {
  int taken = 0;
  for (int i = 0; i < n; ++i) {
    std::uint64_t odd = mix(static_cast<std::uint64_t>(i)) & 1;
    if (i % 5 == 0) goto label;
    // An empty template: metered code may hold no other asm. The label is entered by the
    // goto above, the asm edge only shapes the control-flow graph.
    asm goto("" : : "r"(odd) : : label);
    continue;
  label:
    ++taken;
  }
  return taken;
}

__attribute__((noinline)) std::uint64_t inline_asm(std::uint64_t x, int n) {
  for (int i = 0; i < n; ++i) {
    asm volatile("" : "+r"(x) : : "memory");
    x = x * 5 + static_cast<std::uint64_t>(i);
  }
  return x;
}

// --- recursion ---

__attribute__((noinline)) std::uint64_t fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

__attribute__((noinline)) bool is_odd(unsigned n);
__attribute__((noinline)) bool is_even(unsigned n) { return n == 0 ? true : is_odd(n - 1); }
__attribute__((noinline)) bool is_odd(unsigned n) { return n == 0 ? false : is_even(n - 1); }

__attribute__((noinline)) std::uint64_t ackermann(std::uint64_t m, std::uint64_t n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

// --- longjmp: a way out of metered functions that is neither a return nor an unwind ---

jmp_buf g_jump;
__attribute__((noinline)) void jump_after(int n) {
  std::uint64_t acc = 0;
  for (int i = 0; i < n; ++i) acc = mix(acc);
  g_sink = acc;
  longjmp(g_jump, 1);
}

// --- virtual calls, std::function and a coroutine-free generator of closures ---

struct Shape {
  virtual ~Shape() = default;
  virtual std::uint64_t area() const = 0;
};
struct Rect : Shape {
  std::uint64_t w, h;
  Rect(std::uint64_t a, std::uint64_t b) : w(a), h(b) {}
  std::uint64_t area() const override { return w * h; }
};
struct Tri : Shape {
  std::uint64_t b, h;
  Tri(std::uint64_t x, std::uint64_t y) : b(x), h(y) {}
  std::uint64_t area() const override { return b * h / 2; }
};

// Threads through the C interface, so that no heap block changes hands between threads: the
// peak of the memory counters would otherwise depend on scheduling.
std::atomic<std::uint64_t> g_thread_total{0};
void* thread_work(void* seed) {
  std::uint64_t acc = reinterpret_cast<std::uintptr_t>(seed);
  for (int i = 0; i < 2000; ++i) acc = mix(acc + static_cast<std::uint64_t>(i));
  g_thread_total += acc & 0xffff;
  return nullptr;
}

}  // namespace

CASE diff_exceptions() {
  std::uint64_t count = 0;
  for (int depth = 0; depth < 5; ++depth) {
    try {
      throw_at(depth, &count);
    } catch (const std::exception& e) {
      count += std::strlen(e.what());
    }
  }
  try {
    rethrow_through(3, &count);
  } catch (const std::runtime_error&) {
    count += 100;
  }
  try {
    panic_after(50);
  } catch (const std::logic_error& e) {
    count += e.what()[0];
  }
  report("exceptions", count);
}

// Leaves the charges of an unwinding panic pending: nothing in this function returns normally
// after the catch until its own return.
CASE diff_exception_only() {
  try {
    panic_after(10);
  } catch (...) {
    g_sink = 1;
  }
}

CASE diff_tail_calls() {
  report("musttail", tail_a(5, 1000));
  report("closing", closing_plain(9));
  report("indirect", closing_indirect(3));
}

CASE diff_intrinsics() {
  end_memcpy(40);
  end_memset(10);
  end_memmove(20);
  report("rotl", end_rotl(33));
  report("fabs", static_cast<std::uint64_t>(end_fabs(17)));
  report("popcount", static_cast<std::uint64_t>(end_popcount(9)));
  report("sqrt", static_cast<std::uint64_t>(end_sqrt(12)));
  report("min", end_minmax(3, 4));
  report("words", g_b.words[3] + g_b.words[4]);
}

CASE diff_asm() {
  report("asm goto", static_cast<std::uint64_t>(asm_goto_loop(100)));
  report("inline asm", inline_asm(3, 50));
}

CASE diff_recursion() {
  report("fib", fib(18));
  report("even", is_even(301));
  report("ackermann", ackermann(2, 3));
}

// __builtin_setjmp and __builtin_longjmp (x86-64 only; AArch64 has no such builtins): the jump
// leaves a call-free loop whose charges are held in registers, and the setjmp returns a second
// time into a block whose charges were counted once already.
#if defined(__x86_64__)
void* g_builtin_jump[5];
__attribute__((noinline)) void builtin_jump_after(int n) {
  volatile std::uint64_t acc = 1;
#pragma clang loop unroll(disable) vectorize(disable)
  for (int i = 0; i < n; ++i) acc = acc * 3 + static_cast<std::uint64_t>(i);
  g_sink = acc;
  __builtin_longjmp(g_builtin_jump, 1);
}

__attribute__((noinline)) int builtin_setjmp_twice(int n) {
  volatile int returns = 0;
  std::uint64_t before = mix(static_cast<std::uint64_t>(n));
  if (__builtin_setjmp(g_builtin_jump) == 0) {
    returns = returns + 1;
    builtin_jump_after(n);
  }
  returns = returns + 1;
  g_sink = before;
  return returns;
}

CASE diff_builtin_setjmp() {
  report("builtin setjmp", static_cast<std::uint64_t>(builtin_setjmp_twice(100000)));
  report("builtin setjmp again", static_cast<std::uint64_t>(builtin_setjmp_twice(3)));
}
#else
CASE diff_builtin_setjmp() {}
#endif

CASE diff_longjmp() {
  volatile int rounds = 0;
  if (setjmp(g_jump) == 0) jump_after(30);
  rounds = rounds + 1;
  if (setjmp(g_jump) == 0) jump_after(7);
  report("longjmp", static_cast<std::uint64_t>(rounds));
}

CASE diff_heap() {
  std::vector<std::string> words;
  for (int i = 0; i < 40; ++i) words.push_back(std::string(static_cast<std::size_t>(i) + 20, 'a'));
  std::map<int, std::vector<int>> m;
  for (int i = 0; i < 30; ++i) m[i % 7].push_back(i);
  auto owned = std::make_unique<std::uint64_t[]>(100);
  struct alignas(64) Wide {
    char bytes[200];
  };
  auto wide = std::make_unique<Wide>();
  void* raw = zev::heap::allocate(48, 16);
  raw = zev::heap::resize(raw, 48, 16, 160);
  raw = zev::heap::resize(raw, 160, 16, 24);
  zev::heap::release(raw, 24, 16);
  std::vector<std::unique_ptr<Shape>> shapes;
  for (std::uint64_t i = 1; i < 10; ++i) {
    if (i % 2) {
      shapes.push_back(std::make_unique<Rect>(i, i + 1));
    } else {
      shapes.push_back(std::make_unique<Tri>(i, i + 3));
    }
  }
  std::uint64_t area = 0;
  for (const auto& s : shapes) area += s->area();
  std::function<std::uint64_t(std::uint64_t)> f = [&](std::uint64_t x) { return x + area; };
  std::sort(words.begin(), words.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  report("heap", area + f(words.size()) + m[3].size() + wide->bytes[0]);
}

// Heap held across calls: released by the next call.
std::vector<std::uint64_t>* g_kept;
CASE diff_heap_keep() { g_kept = new std::vector<std::uint64_t>(1000, 7); }
CASE diff_heap_release() {
  delete g_kept;
  g_kept = nullptr;
}

CASE diff_nothing() {}

CASE diff_threads() {
  pthread_t threads[4];
  for (std::uintptr_t t = 0; t < 4; ++t) {
    pthread_create(&threads[t], nullptr, thread_work, reinterpret_cast<void*>(t));
  }
  for (pthread_t t : threads) pthread_join(t, nullptr);
  report("threads", g_thread_total.load());
}

// Ends the process from metered code, with charges pending; the counters as they stand just
// before the exit are printed (metered code may register no exit handler).
extern "C" std::atomic<std::int64_t> __fuel_remaining;
extern "C" std::atomic<std::uint64_t> __runtime_signature;
CASE diff_exit() {
  std::uint64_t acc = 0;
  for (int i = 0; i < 100; ++i) acc = mix(acc + static_cast<std::uint64_t>(i));
  long fuel = static_cast<long>(__fuel_remaining.load());
  unsigned long signature = static_cast<unsigned long>(__runtime_signature.load());
  std::printf("before exit: %ld %lu\n", fuel, signature);
  std::fflush(stdout);
  std::exit(static_cast<int>(acc & 0x3f));
}
