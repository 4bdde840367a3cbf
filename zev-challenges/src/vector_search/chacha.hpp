// The ChaCha stream cipher's block function, as the host side of instance generation uses it: one
// ChaCha12 keystream word drawn from a 32-byte seed fixes the cluster count of an instance.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace zev::challenges::vector_search {

using ChaChaState = std::array<std::uint32_t, 16>;

// One keystream block: `rounds` rounds (an even number; 8, 12 or 20) over the input state,
// followed by the word-wise addition of the input state.
ChaChaState chacha_block(const ChaChaState& input, int rounds);

// The input state for a 32-byte key, read as eight little-endian words, with a 64-bit block
// counter in words 12-13 and a 64-bit nonce in words 14-15 (low word first).
ChaChaState chacha_input(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                         std::uint64_t nonce);

// The first 32-bit output of a ChaCha12 generator seeded with `seed`: word 0 of keystream block 0
// for block counter 0 and nonce 0.
std::uint32_t chacha12_first_word(std::span<const std::uint8_t, 32> seed);

}  // namespace zev::challenges::vector_search
