/*
 * Derives four hasher keys from the seed alone, so equal seeds give equal keys.
 */
#include "seeded_hasher.hpp"

namespace zev::algorithms {

HasherKeys seeded_hasher(const std::array<std::uint8_t, 32>& seed) {
  std::uint64_t k[4];
  for (int i = 0; i < 4; ++i) {
    std::uint64_t word = 0;
    // Shifting bytes in keeps the word independent of the host's byte order.
    for (int b = 0; b < 8; ++b) word = (word << 8) | seed[8 * i + b];
    k[i] = word ^ kHasherConstants[i];
  }
  return {k[0], k[1], k[2], k[3]};
}

}  // namespace zev::algorithms
