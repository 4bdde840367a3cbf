// The records of the vector_search challenge: the parameters of an instance (Track), the answer
// to one (Solution) and its plain record (SolutionData), with their readers.
//
// Readers take a JSON value (the record reader of the challenge library is JSON-based) and return
// the record or an error whose message says what was expected.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "zev/error.hpp"

namespace zev::challenges::vector_search {

// The 32 bytes from which an instance is generated.
using Seed = std::array<std::uint8_t, 32>;

// Every vector of an instance has this many 32-bit float components.
inline constexpr std::uint32_t kVectorDims = 250;
// The database holds this many vectors per query.
inline constexpr std::uint32_t kDatabaseVectorsPerQuery = 100;
// The largest query count whose element counts (kVectorDims x database size) fit in 32 bits:
// 250 x 100 x 171,798 = 4,294,950,000 < 2^32 <= 250 x 100 x 171,799.
inline constexpr std::uint32_t kMaxNumQueries = 171'798;

// The parameters of an instance; every size of the instance follows from num_queries.
struct Track {
  std::uint32_t num_queries = 0;

  friend bool operator==(const Track&, const Track&) = default;
};

// What the Track reader expects of input that is not a string.
inline constexpr std::string_view kTrackExpectation = "a string of the form 'key=value,key=value'";

// Reads a Track from its text form "num_queries=N" (see docs/track-format.md): a JSON string of
// key=value pairs joined by commas. Spaces and tabs around keys and values are ignored; the only
// key is num_queries, which must appear exactly once, with an unsigned decimal value of at most
// kMaxNumQueries. Anything else is an error that names the offending key or pair.
Result<Track> read_track(const nlohmann::json& value);
// The same for text that is not wrapped in a JSON value.
Result<Track> parse_track(std::string_view text);
// The text form of a track, which parse_track reads back.
std::string to_string(const Track& track);

// The answer to an instance: entry i is the position of the database vector chosen for query i.
struct Solution {
  std::vector<std::uint64_t> indexes;

  friend bool operator==(const Solution&, const Solution&) = default;
};

// The plain record of a solution's contents, read field by field: a JSON object whose one field
// "indexes" is an array of unsigned 64-bit integers.
struct SolutionData {
  std::vector<std::uint64_t> indexes;

  friend bool operator==(const SolutionData&, const SolutionData&) = default;
};

inline constexpr std::string_view kSolutionDataExpectation = "struct SolutionData";
inline constexpr std::string_view kFieldExpectation = "field identifier";

// Reads a SolutionData from a JSON object. A value that is not an object is an error carrying
// kSolutionDataExpectation; a key that names no field is an error carrying kFieldExpectation; a
// missing field or an entry that is not an unsigned 64-bit integer is an error naming it.
Result<SolutionData> read_solution_data(const nlohmann::json& value);
// The JSON object that read_solution_data reads back.
nlohmann::json to_json(const SolutionData& data);

Solution to_solution(SolutionData data);
SolutionData to_solution_data(Solution solution);

}  // namespace zev::challenges::vector_search
