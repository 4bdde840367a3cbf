// Strict base64 with the standard alphabet (A-Z a-z 0-9 + /) and '=' padding to a multiple of
// four characters. The decoder accepts exactly what the encoder produces: no whitespace, no
// missing or extra padding, and no set bits in the unused low bits of the last character.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zev::challenges::vector_search {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The decoded bytes, or an explanation of why the text is not canonical base64.
struct Base64Result {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> error;
};
Base64Result base64_decode(std::string_view text);

}  // namespace zev::challenges::vector_search
