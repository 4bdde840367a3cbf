// Keys of a hash-table hasher derived from a 32-byte seed, offered to solvers.
#pragma once

#include <array>
#include <cstdint>

namespace zev::algorithms {

struct HasherKeys {
  std::uint64_t k0, k1, k2, k3;
  friend bool operator==(const HasherKeys&, const HasherKeys&) = default;
};

// The fifth to eighth 64-bit words of the hexadecimal expansion of the fractional part of pi.
inline constexpr std::array<std::uint64_t, 4> kHasherConstants = {
    0x452821E638D01377ULL, 0xBE5466CF34E90C6CULL, 0xC0AC29B7C97C50DDULL, 0x3F84D5B5B5470917ULL};

// Key i is seed bytes 8i..8i+7 read big-endian, exclusive-or constant i.
HasherKeys seeded_hasher(const std::array<std::uint8_t, 32>& seed);

}  // namespace zev::algorithms
