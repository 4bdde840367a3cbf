// Hand-written programs for the differential check: the shapes that the optimised placement
// treats specially. Loops charged from their trip count (none, odd and even counts, a count
// known only at run time, a triangular nest, a loop calling C library routines, a branch inside),
// steps on the edges of branchy code (a switch with shared targets, computed gotos, a chain of
// diamonds), and commits whose pending fuel is or is not known to be positive.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#define CASE extern "C" __attribute__((visibility("default"))) void

namespace {

volatile std::uint64_t g_sink;
volatile int g_trips[] = {0, 1, 2, 3, 7, 64, 65};

void report(const char* what, std::uint64_t value) {
  std::printf("%s %llu\n", what, static_cast<unsigned long long>(value));
}

__attribute__((noinline)) std::uint64_t counted(int n) {
  std::uint64_t s = 0;
  for (int i = 0; i < n; ++i) s = s * 31 + static_cast<std::uint64_t>(i);
  return s;
}

__attribute__((noinline)) std::uint64_t counted_with_branch(int n) {
  std::uint64_t s = 0;
#pragma clang loop unroll(disable)
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) s ^= static_cast<std::uint64_t>(i) << 7;
    s += static_cast<std::uint64_t>(i);
  }
  return s;
}

__attribute__((noinline)) std::uint64_t triangle(int n) {
  std::uint64_t s = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) s += static_cast<std::uint64_t>(i ^ j);
  }
  return s;
}

__attribute__((noinline)) double with_library_calls(int n, double* buf) {
  double s = 0;
  for (int i = 0; i < n; ++i) {
    s += std::sqrt(static_cast<double>(i)) + std::fabs(std::sin(s));
    std::memcpy(buf + (i % 4), &s, sizeof s);
  }
  return s + buf[0];
}

// A loop whose count scalar evolution cannot know: steps stay per iteration.
__attribute__((noinline)) std::uint64_t searched(std::uint64_t x) {
  std::uint64_t steps = 0;
  while (x != 1 && steps < 1000) {
    x = (x & 1) ? 3 * x + 1 : x / 2;
    ++steps;
  }
  return steps;
}

__attribute__((noinline)) int switched(int k) {
  switch (k % 9) {
    case 0:
    case 4:
    case 7:
      return k * 3;
    case 1:
    case 5:
      g_sink = g_sink + 1;
      [[fallthrough]];
    case 2:
      return k - 1;
    case 3:
      return 11;
    default:
      return k ^ 5;
  }
}

__attribute__((noinline)) int computed_goto(int k) {
  static void* const targets[] = {&&a, &&b, &&c};
  int r = 0;
  goto* targets[k % 3];
a:
  r += 1;
b:
  r += 2;
  if (k & 4) goto* targets[2];
c:
  r += k;
  return r;
}

__attribute__((noinline)) std::uint64_t diamonds(std::uint64_t x) {
  std::uint64_t r = x;
  if (x & 1)
    r = r * 3;
  else
    r = r + 7;
  if (x & 2)
    r ^= 0x55;
  else
    r -= 3;
  if (x & 4) {
    if (x & 8)
      r += 1;
    else
      r *= 5;
  }
  return r;
}

// Returns right after a call: at its commit only the callee's leftovers and its own last block
// are pending.
__attribute__((noinline)) std::uint64_t after_call(int n) { return counted(n) + 1; }

}  // namespace

CASE diff_placement_loops() {
  double buf[4] = {0, 0, 0, 0};
  for (int n : g_trips) {
    report("counted", counted(n));
    report("counted_with_branch", counted_with_branch(n));
    report("triangle", triangle(n));
    report("library", static_cast<std::uint64_t>(with_library_calls(n, buf) * 1000));
    report("after_call", after_call(n));
  }
  for (std::uint64_t x : {1, 6, 7, 27, 97}) report("searched", searched(x));
}

CASE diff_placement_branches() {
  std::uint64_t s = 0;
  for (int k = 0; k < 40; ++k) {
    s = s * 7 + static_cast<std::uint64_t>(switched(k));
    s = s * 7 + static_cast<std::uint64_t>(computed_goto(k));
    s = s * 7 + diamonds(static_cast<std::uint64_t>(k));
  }
  report("branches", s);
}
