/*
 * Computes ChaCha blocks on the host: chacha_input lays out the sixteen starting words,
 * chacha_block mixes a copy of them, and chacha12_first_word chains the two with 12 rounds and
 * keeps word 0. No state survives between calls, so a caller wanting further blocks must advance
 * the counter itself.
 */
#include "vector_search/chacha.hpp"

#include <bit>

namespace zev::challenges::vector_search {
namespace {

constexpr void quarter_round(ChaChaState& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

// Building the word by shifts gives the same value on hosts of either byte order and needs no
// alignment.
std::uint32_t load_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

}  // namespace

ChaChaState chacha_block(const ChaChaState& input, int rounds) {
  ChaChaState x = input;
  // Each pass does two rounds, so an odd count would be rounded up: 7 runs 8.
  for (int i = 0; i < rounds; i += 2) {
    // Column round, then diagonal round.
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Without this addition the rounds could be run backwards from the output to recover the key.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += input[i];
  return x;
}

ChaChaState chacha_input(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                         std::uint64_t nonce) {
  // "expand 32-byte k"
  ChaChaState s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key.data() + 4 * i);
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  s[14] = static_cast<std::uint32_t>(nonce);
  s[15] = static_cast<std::uint32_t>(nonce >> 32);
  return s;
}

std::uint32_t chacha12_first_word(std::span<const std::uint8_t, 32> seed) {
  return chacha_block(chacha_input(seed, 0, 0), 12)[0];
}

}  // namespace zev::challenges::vector_search
