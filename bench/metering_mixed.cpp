// A mixed CPU workload of the kind solvers run, built plain, metered and with two peer
// instrumentations (bench/metering_overhead.py): a squared distance over 64-float vectors (a
// tight floating-point loop in a small function, called millions of times), a tree-based
// container (std::map and std::set), a sort, and a standard random distribution.
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr int kDim = 64;

// Kept out of line, as a distance in a solver's own unit would be.
__attribute__((noinline)) float squared_distance(const float* a, const float* b, int dim) {
  float s = 0;
  for (int i = 0; i < dim; ++i) {
    float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

}  // namespace

// scale 1 is about a tenth of a second on a current x86-64 core.
extern "C" __attribute__((visibility("default"))) std::uint64_t mixed_workload(
    std::uint32_t scale) {
  std::mt19937_64 rng(20261221);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::uint32_t points = 1000 * scale, queries = 500;
  std::vector<float> data(static_cast<std::size_t>(points + queries) * kDim);
  for (float& x : data) x = normal(rng);
  const float* db = data.data();
  const float* qs = db + static_cast<std::size_t>(points) * kDim;

  // Nearest neighbour of every query by brute force: points * queries distance calls.
  std::uint64_t result = 0;
  std::vector<float> best(queries);
  for (std::uint32_t q = 0; q < queries; ++q) {
    float best_d = squared_distance(qs + q * kDim, db, kDim);
    std::uint32_t best_i = 0;
    for (std::uint32_t i = 1; i < points; ++i) {
      float d = squared_distance(qs + q * kDim, db + static_cast<std::size_t>(i) * kDim, kDim);
      if (d < best_d) {
        best_d = d;
        best_i = i;
      }
    }
    best[q] = best_d;
    result = result * 31 + best_i;
  }

  // A tree of counts keyed by quantised draws, trimmed by a set of keys to drop.
  std::map<std::int64_t, std::uint32_t> counts;
  std::set<std::int64_t> drop;
  std::uniform_int_distribution<std::int64_t> key(0, 1 << 16);
  for (std::uint32_t i = 0; i < 60000 * scale; ++i) {
    ++counts[static_cast<std::int64_t>(normal(rng) * 4096.0f)];
    if (i % 3 == 0) drop.insert(key(rng));
  }
  for (std::int64_t k : drop) counts.erase(k);
  for (const auto& [k, n] : counts) result = result * 131 + static_cast<std::uint64_t>(k) * n;

  // A sort of all the draws.
  std::sort(data.begin(), data.end());
  std::sort(best.begin(), best.end());
  for (std::size_t i = 0; i < data.size(); i += 97)
    result ^= static_cast<std::uint64_t>(data[i] * 1e6f);
  return result ^ static_cast<std::uint64_t>(best[queries / 2] * 1e3f);
}
