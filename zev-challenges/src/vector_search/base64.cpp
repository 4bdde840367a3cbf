/*
 * Converts bytes to base64 text and back, with both directions driven by one alphabet: the encoder
 * indexes it directly, and the decoder uses an inverse table built from it at compile time. The
 * decoder reports refusal through the error field and leaves the bytes empty. Callers must test
 * the error, because empty text also gives empty bytes, but without an error.
 */
#include "vector_search/base64.hpp"

#include <array>

namespace zev::challenges::vector_search {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  t.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 |
                            std::uint32_t{bytes[i + 2]};
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The leftover bytes fill the top of the 24-bit group, so the unused low bits are zero: the
    // single byte 0x4D gives indexes 19 and 16, hence "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Base64Result base64_decode(std::string_view text) {
  Base64Result r;
  if (text.size() % 4 != 0) {
    r.error = "length " + std::to_string(text.size()) + " is not a multiple of 4";
    return r;
  }
  std::size_t padding = 0;
  // Non-empty text has at least 4 characters here, so size() - 2 is in range. A third '=' counts
  // as data and is refused in the loop.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_chars = text.size() - padding;

  r.bytes.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const std::uint8_t d = kDecode[static_cast<unsigned char>(text[i])];
    if (d == kInvalid) {
      r.error = text[i] == '=' ? "padding '=' before the end at position " + std::to_string(i)
                               : "invalid character at position " + std::to_string(i);
      r.bytes.clear();
      return r;
    }
    acc = (acc << 6) | d;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      r.bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps just the bits not yet written, so after the loop acc holds the unused ones: "TR=="
      // leaves 0001 and is refused.
      acc &= (1u << bits) - 1;
    }
  }
  // With one '=' the last character carries 2 unused bits, with two '=' 4; they must be 0 so
  // that each byte string has exactly one encoding.
  if (acc != 0) {
    r.error = "non-zero unused bits before the padding";
    r.bytes.clear();
  }
  return r;
}

}  // namespace zev::challenges::vector_search
