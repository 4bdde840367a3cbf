// The external form of a Solution: one text value in three layers, outermost first (see
// docs/solution-format.md):
//   1. base64 text, standard alphabet with '=' padding (strict: see base64.hpp);
//   2. a zlib stream (RFC 1950: deflate with an Adler-32 check), exactly one, nothing after it;
//   3. the binary serialization: the entry count as an unsigned 64-bit little-endian integer,
//      then each entry of indexes as an unsigned 64-bit little-endian integer, in order.
// A valid form holds at most kMaxNumQueries entries, so the decompressed serialization is capped
// at kMaxSerializedBytes; a stream that inflates beyond it is refused before it is held in memory.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vector_search/records.hpp"
#include "zev/error.hpp"

namespace zev::challenges::vector_search {

inline constexpr std::string_view kSolutionExpectation =
    "base64 text of a zlib-compressed binary serialization of a Solution";

inline constexpr std::size_t kMaxSerializedBytes = 8 + 8 * std::size_t{kMaxNumQueries};

// The external form of a solution. Fails for a solution of more than kMaxNumQueries entries,
// which no instance can take and the reader refuses.
Result<std::string> write_solution(const Solution& solution);

// Reads the external form from a JSON string value, or from the text itself. Every failure
// carries kSolutionExpectation.
Result<Solution> read_solution(const nlohmann::json& value);
Result<Solution> parse_solution(std::string_view text);

// The inner layers on their own (the writer's building blocks, also used to build test inputs).
std::vector<std::uint8_t> serialize_solution(const Solution& solution);
std::vector<std::uint8_t> zlib_compress(std::span<const std::uint8_t> bytes);

}  // namespace zev::challenges::vector_search
