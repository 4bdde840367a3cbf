// Hand-written programs for the differential check: the shapes that the optimised placement
// treats specially. Loops charged from their trip count (none, odd and even counts, a count
// known only at run time, a triangular nest, a loop calling C library routines, a branch inside),
// steps on the edges of branchy code (a switch with shared targets, computed gotos, a chain of
// diamonds), commits whose pending fuel is or is not known to be positive, and scans read out at
// the exits of their loop from the pointer or counter they advance (a partition's two scans, a
// counter stepping down, a loop left from inside its scan and from before it), and commits where
// the thread-locals are known to be 0 (leaves called in loops with rare calls of the C library
// among them, a closing jump into it, a callback from it, an exception caught in the loop), and
// leaves that give their pending delta back to their callers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#define CASE extern "C" __attribute__((visibility("default"))) void

namespace {

volatile std::uint64_t g_sink;
volatile int g_trips[] = {0, 1, 2, 3, 7, 64, 65};
volatile std::int64_t g_wide_trips = (std::int64_t{1} << 24) + 5;  // wide_steps
volatile int g_wide_turns = 2;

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

struct Record {
  std::uint32_t key, a, b;  // 12 bytes: a step that is not a power of two
  bool operator<(const Record& o) const { return key < o.key; }
};

// Hoare's partition with the pivot as a sentinel at both ends: its two scans advance `first`
// up and `last` down, and the loop around them passes both on.
template <class T>
__attribute__((noinline)) std::uint64_t partitioned(T* a, int n) {
  T* first = a + 1;
  T* last = a + n;
  const T pivot = a[0];
  while (true) {
    while (*first < pivot) ++first;
    --last;
    while (pivot < *last) --last;
    if (!(first < last)) break;
    T t = *first;
    *first = *last;
    *last = t;
    ++first;
  }
  return static_cast<std::uint64_t>(first - a) * 1000 + static_cast<std::uint64_t>(last - a);
}

// A counter stepping down by 2 in a scan, carried around its loop; the loop is left before the
// scan in some turns, from the scan block itself in others, and after it.
__attribute__((noinline)) std::uint64_t stepping_down(const std::uint8_t* bits, std::int64_t k,
                                                      int turns) {
  std::uint64_t seen = 0;
  for (int t = 0;; ++t) {
    if (t == turns) break;
    if ((bits[t & 63] & 0x80) != 0 && t > 3) break;
    while ((bits[k & 63] & 1) == 0) k -= 2;  // bits[0] and bits[1] stop it
    if (k <= 0) break;
    seen = seen * 3 + static_cast<std::uint64_t>(k & 7);
    k -= 2;
  }
  return seen * 1000 + static_cast<std::uint64_t>(k + 500);
}

// The loop around a scan entered again and again inside an outer loop without calls: each entry
// starts from another origin, and its readouts gather in the pending delta until the commit. The
// scan steps a 64-bit counter by 1 and the latch moves it 3 further.
__attribute__((noinline)) std::uint64_t rounds_of_scans(const std::uint32_t* a, int n, int rounds) {
  std::uint64_t total = 0;
  for (int r = 0; r < rounds; ++r) {
    std::int64_t i = r;
    const std::uint32_t stop = a[r % n] | 1;
    while (true) {
      while ((a[i % n] & 7) != 0) ++i;  // a[0] stops it
      total = total * 5 + static_cast<std::uint64_t>(i);
      if (a[i % n] >= stop || i > 4 * n) break;
      i += 3;
    }
  }
  return total;
}

// A scan whose counter moves by 2^40 a trip, run 2^24 + 5 times: counted from the counter's
// distance, modulo 2^64, its trips would wrap to 5.
__attribute__((noinline)) std::uint64_t wide_steps(const std::uint8_t* stop, std::int64_t trips,
                                                   int turns) {
  std::uint64_t total = 0;
  std::int64_t x = 0;
#pragma clang loop unroll(disable)
  for (int t = 0; t < turns; ++t) {
    std::int64_t i = 0;
    do {
      x += std::int64_t{1} << 40;
      ++i;
    } while (stop[(i < trips) ? 0 : 1] == 0);
    total = total * 7 + static_cast<std::uint64_t>(x >> 40);
  }
  return total;
}

// Returns right after a call: at its commit only the callee's leftovers and its own last block
// are pending.
__attribute__((noinline)) std::uint64_t after_call(int n) { return counted(n) + 1; }

// Commits and write-backs where the thread-locals are known to hold 0, and the points that take
// them in: a leaf called in a loop whose other calls reach the C library now and then (an
// allocation, a formatting routine entered by a closing jump, a sort that calls back into
// metered code), and a leaf that throws into a catching loop.
char g_text[32];
int g_sorted[8] = {5, 3, 7, 1, 8, 2, 6, 4};

__attribute__((noinline)) std::uint64_t mixed_leaf(std::uint64_t x) {
  return (x * 0x9e3779b97f4a7c15ULL) ^ (x >> 7);
}

// Ends in a closing jump into the C library on odd values: after it the thread-locals are
// whatever the library left.
__attribute__((noinline)) int formats_odd(int v) {
  if ((v & 1) == 0) return v;
  return std::snprintf(g_text, sizeof g_text, "%d", v);
}

__attribute__((noinline)) int by_value(const void* a, const void* b) {
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

__attribute__((noinline)) std::uint64_t leaf_loop(int n) {
  std::uint64_t s = 0;
  std::vector<std::uint64_t> kept;
  for (int i = 0; i < n; ++i) {
    s += mixed_leaf(s + static_cast<std::uint64_t>(i));
    if (i % 17 == 0) kept.push_back(s);
    if (i % 29 == 0) s += static_cast<std::uint64_t>(formats_odd(i));
    if (i % 31 == 0) {
      g_sorted[i % 8] = static_cast<int>(s % 100);
      std::qsort(g_sorted, 8, sizeof(int), by_value);
      s += static_cast<std::uint64_t>(g_sorted[0]);
    }
  }
  return s + kept.size();
}

__attribute__((noinline)) std::uint64_t throws_on_13(std::uint64_t x) {
  if (x % 13 == 0) throw static_cast<int>(x % 1000);
  return x + 1;
}

// A frame with a cleanup between the throw and the catch: its landing pad runs the destructor
// and resumes, with the thrower's charges in the thread-locals.
struct Counted {
  ~Counted() { g_sink = g_sink + 1; }
};

__attribute__((noinline)) std::uint64_t guarded(std::uint64_t x) {
  Counted c;
  return throws_on_13(x) * 3;
}

__attribute__((noinline)) std::uint64_t catching_loop(int n) {
  std::uint64_t s = 0;
  for (int i = 0; i < n; ++i) {
    try {
      s += guarded(s + static_cast<std::uint64_t>(i));
    } catch (int e) {
      s ^= static_cast<std::uint64_t>(e);
    }
  }
  return s;
}

}  // namespace

// Leaves that give their pending delta back to their callers, which commit it right after each
// call: one that charges the same on every call, one with two returns and a call of the C library
// that only computes, one that returns nothing and is also called from a cleanup while an
// exception unwinds, and one called from more places than a hand-back copies a commit into.
__attribute__((noinline)) std::uint64_t fixed_work(std::uint64_t x) { return x * 2654435761u + 7; }

__attribute__((noinline)) double hypotenuse(double x, double y) {
  if (x < 1) return x;
  return std::sqrt(x * x + y * y);
}

__attribute__((noinline)) void bump(std::uint64_t* acc, std::uint64_t v) {
  acc[0] += v;
  acc[1] ^= v * 3;
}

struct Bumps {
  std::uint64_t* acc;
  ~Bumps() { bump(acc, 5); }
};

__attribute__((noinline)) std::uint64_t many_callers(std::uint64_t x) { return (x >> 3) ^ x; }

__attribute__((noinline)) std::uint64_t handed_back(int n) {
  std::uint64_t s = 0, acc[2] = {0, 0};
  for (int i = 0; i < n; ++i) {
    s += fixed_work(s + static_cast<std::uint64_t>(i));
    if (i % 5 == 0) bump(acc, s);
    s += static_cast<std::uint64_t>(hypotenuse(i * 0.25, 2.0));
  }
  std::uint64_t m = many_callers(s) + many_callers(s + 1) + many_callers(s + 2);
  m += many_callers(m) + many_callers(m + 1) + many_callers(m + 2);
  m += many_callers(m) + many_callers(m + 1) + many_callers(m + 2);
  return s ^ acc[0] ^ acc[1] ^ m;
}

__attribute__((noinline)) std::uint64_t unwinds_past_leaf(int n) {
  std::uint64_t acc[2] = {0, 0};
  try {
    Bumps b{acc};
    bump(acc, static_cast<std::uint64_t>(n));
    if (n % 3 == 0) throw n;
    acc[0] += fixed_work(acc[1]);
  } catch (int) {
    acc[1] += fixed_work(acc[0]);
  }
  return acc[0] ^ acc[1];
}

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

CASE diff_placement_commits() {
  for (int n : {0, 1, 2, 40, 200}) {
    report("leaf_loop", leaf_loop(n));
    report("catching_loop", catching_loop(n));
  }
}

CASE diff_placement_handback() {
  for (int n : {0, 1, 2, 3, 40, 200}) {
    report("handed_back", handed_back(n));
    report("unwinds_past_leaf", unwinds_past_leaf(n));
  }
}

CASE diff_placement_readouts() {
  std::uint32_t a[66];
  std::uint8_t bits[64];
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (int round = 0; round < 12; ++round) {
    const int n = 2 + round * 5;
    for (int i = 0; i <= n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      a[i] = static_cast<std::uint32_t>(x % 50) + 1;
    }
    a[0] = 25;
    a[n + 1] = 60;  // above every pivot: `first`'s scan stops there at the latest (and `last`'s at a[0])
    report("partitioned", partitioned(a, n + 1));
    Record records[66];
    for (int i = 0; i <= n + 1; ++i) records[i] = {a[i], a[i] * 3u, static_cast<std::uint32_t>(i)};
    report("partitioned_records", partitioned(records, n + 1));
    for (std::uint8_t& b : bits) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x);
    }
    bits[0] |= 1;
    bits[1] |= 1;
    report("stepping_down", stepping_down(bits, 40 + round, round * 3));
    a[0] = 8;
    report("rounds_of_scans", rounds_of_scans(a, n + 1, round * 2));
  }
  {
    const std::uint8_t stop[2] = {0, 1};
    report("wide_steps", wide_steps(stop, g_wide_trips, g_wide_turns));
  }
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
