// The fuel that a cuBLAS matrix product charges: its work, m n k multiply-adds per matrix times the
// number of matrices, at a fixed rate per multiply-add. Only a product whose every size is
// positive is charged by its work; a refused or empty call (a size of 0 or below, no group, a
// null size array) charges the flat amount of every other cuBLAS call, so that no size can make
// a charge smaller than nothing. The products saturate at 2^64 - 1: sizes that would wrap the
// 64-bit charge round to a small value charge the most instead.
//
// Used by the generated forwarding wrappers (gen_cuda.py decides which entries are products).
#pragma once

#include <cstdint>
#include <limits>

namespace vorlin::cublas {

namespace detail {

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kSaturated : out;
}

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? kSaturated : out;
}

// m n k batch multiply-adds, or 0 when any of them is not positive.
constexpr std::uint64_t work(std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t batch) {
  if (m <= 0 || n <= 0 || k <= 0 || batch <= 0) return 0;
  std::uint64_t w = static_cast<std::uint64_t>(m);
  w = saturating_mul(w, static_cast<std::uint64_t>(n));
  w = saturating_mul(w, static_cast<std::uint64_t>(k));
  return saturating_mul(w, static_cast<std::uint64_t>(batch));
}

}  // namespace detail

// One product, or `batch` products of the same sizes.
constexpr std::uint64_t product_fuel(std::int64_t m, std::int64_t n, std::int64_t k,
                                     std::int64_t batch, std::uint64_t rate, std::uint64_t flat) {
  const std::uint64_t w = detail::work(m, n, k, batch);
  return w == 0 ? flat : detail::saturating_mul(w, rate);
}

// A grouped call: group g holds size[g] products of m[g] x k[g] by k[g] x n[g]. Charged by its
// whole work only when every group is a positive product; otherwise the flat amount.
template <class Int>
std::uint64_t grouped_product_fuel(const Int* m, const Int* n, const Int* k, std::int64_t groups,
                                   const Int* size, std::uint64_t rate, std::uint64_t flat) {
  if (groups <= 0 || m == nullptr || n == nullptr || k == nullptr || size == nullptr) return flat;
  std::uint64_t total = 0;
  for (std::int64_t g = 0; g < groups; ++g) {
    const std::uint64_t w = detail::work(m[g], n[g], k[g], size[g]);
    if (w == 0) return flat;
    total = detail::saturating_add(total, w);
  }
  return detail::saturating_mul(total, rate);
}

}  // namespace vorlin::cublas
