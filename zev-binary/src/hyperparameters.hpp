// Reading the solver's hyperparameters: one JSON object, or a panic.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace zev::entry {

// Objects and arrays nest at most this deep, the top-level object being the first level.
inline constexpr int kMaxNesting = 127;

// Reads `text` as exactly one JSON object: whitespace (space, tab, line feed, carriage return)
// may surround it, keys come out unique and in ascending byte order with the later duplicate
// winning. Anything else raises zev::Panic.
nlohmann::json read_hyperparameters(std::string_view text);

}  // namespace zev::entry
