/*
 * Turns text and JSON values from outside into checked Track and SolutionData records, and turns
 * those records back into text and JSON. The JSON track reader only checks the value's type and
 * hands its string to the text parser, which splits it into pairs and passes the number to a
 * digit-and-range check. Bad input comes back as an Error value at the first problem found, so no
 * partly filled record is returned. Solution entries are checked for type and sign here, but not
 * against a query count or database size.
 */
#include "vector_search/records.hpp"

#include <charconv>
#include <utility>

namespace zev::challenges::vector_search {
namespace {

using nlohmann::json;

constexpr std::string_view kNumQueriesKey = "num_queries";

// The result is a view into the caller's text, so it must not outlive it. Blank-only input gives
// an empty view, and line breaks are kept.
std::string_view trim(std::string_view s) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// A short rendering of a JSON value for an error message. Arrays and objects are named, not
// rendered: rendering recurses once per level of nesting, and a value read from outside may be
// nested deeper than the stack holds.
std::string brief(const nlohmann::json& value) {
  if (value.is_structured()) {
    const std::size_t n = value.size();
    return std::string(value.is_array() ? "an array of " : "an object of ") + std::to_string(n) +
           (value.is_array() ? (n == 1 ? " entry" : " entries")
                             : (n == 1 ? " member" : " members"));
  }
  // The replace handler substitutes invalid UTF-8; the default strict handler would throw while
  // the error message is being built.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A 41-byte text becomes 37 bytes plus the dots, so the result stays within 40.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

Error track_error(const std::string& what) { return Error("invalid track: " + what); }

// An unsigned decimal of digits only: no sign, no blanks inside, no base prefix.
Result<std::uint32_t> parse_num_queries(std::string_view text) {
  // from_chars alone would stop quietly at the first non-digit, as in "12x". Leading zeros pass:
  // "007" reads as 7.
  const bool all_digits =
      !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!all_digits) {
    return track_error("invalid value " + in_quotes(text) + " for key " +
                       in_quotes(kNumQueriesKey) + ", expected an unsigned decimal integer");
  }
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // 171799 fails the last test, while 4294967296 overflows 32 bits and shows only in ec, since
  // from_chars then leaves n at 0.
  if (ec != std::errc() || end != text.data() + text.size() || n > kMaxNumQueries) {
    return track_error("value " + in_quotes(text) + " for key " + in_quotes(kNumQueriesKey) +
                       " is too large: at most " + std::to_string(kMaxNumQueries) +
                       " queries are supported (a larger instance would have more than 2^32 "
                       "vector elements)");
  }
  return n;
}

}  // namespace

Result<Track> parse_track(std::string_view text) {
  bool have_num_queries = false;
  Track track;
  // Blank text skips the loop and is reported as a missing key, not as an empty pair.
  if (!trim(text).empty()) {
    std::size_t start = 0;
    // The bound includes text.size() so that a trailing comma is refused: in "num_queries=5," the
    // comma is at 13, start becomes 14, and one more, empty pair is read. Without a comma, start
    // ends at size + 1 and the loop stops.
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      const std::string_view pair = trim(text.substr(start, comma - start));
      start = comma + 1;

      const std::size_t eq = pair.find('=');
      if (pair.empty()) return track_error("empty pair, expected key=value");
      if (eq == std::string_view::npos) {
        return track_error("pair " + in_quotes(pair) + " has no '=', expected key=value");
      }
      const std::string_view key = trim(pair.substr(0, eq));
      // The split is at the first '=', so "num_queries=1=2" leaves "1=2", which the digit check
      // refuses.
      const std::string_view value = trim(pair.substr(eq + 1));
      if (key != kNumQueriesKey) {
        return track_error("unknown key " + in_quotes(key) + " (the only key is " +
                           in_quotes(kNumQueriesKey) + ")");
      }
      if (have_num_queries) {
        return track_error("key " + in_quotes(key) + " appears more than once");
      }
      Result<std::uint32_t> n = parse_num_queries(value);
      if (!n) return std::move(n).take_error();
      track.num_queries = n.value();
      have_num_queries = true;
    }
  }
  if (!have_num_queries) return track_error("missing key " + in_quotes(kNumQueriesKey));
  return track;
}

Result<Track> read_track(const nlohmann::json& value) {
  if (!value.is_string()) {
    return Error("invalid type: " + std::string(value.type_name()) + ", expected " +
                 std::string(kTrackExpectation));
  }
  // The type check above must come first, because get_ref throws when the value is not a string.
  return parse_track(value.get_ref<const std::string&>());
}

std::string to_string(const Track& track) {
  return std::string(kNumQueriesKey) + "=" + std::to_string(track.num_queries);
}

Result<SolutionData> read_solution_data(const nlohmann::json& value) {
  if (!value.is_object()) {
    return Error("invalid type: " + std::string(value.type_name()) + ", expected " +
                 std::string(kSolutionDataExpectation));
  }
  SolutionData data;
  bool have_indexes = false;
  for (const auto& [key, field] : value.items()) {
    if (key != "indexes") {
      return Error("unknown field " + in_quotes(key) + " of " +
                   std::string(kSolutionDataExpectation) + ", expected " +
                   std::string(kFieldExpectation) + " 'indexes'");
    }
    if (!field.is_array()) {
      return Error("invalid type for field 'indexes': " + std::string(field.type_name()) +
                   ", expected an array of unsigned 64-bit integers");
    }
    data.indexes.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
      // Integers from 0 to 2^64 - 1; the reader of JSON text stores them unsigned, values built
      // in code may hold them signed.
      const json& entry = field[i];
      // The unsigned test comes first because 2^64 - 1 read as int64_t would look negative. Floats
      // such as 1.0 are refused even when whole.
      const bool valid = entry.is_number_unsigned() ||
                         (entry.is_number_integer() && entry.get<std::int64_t>() >= 0);
      if (!valid) {
        return Error("invalid entry " + std::to_string(i) + " of field 'indexes': " +
                     brief(field[i]) + ", expected an unsigned 64-bit integer");
      }
      data.indexes.push_back(entry.get<std::uint64_t>());
    }
    have_indexes = true;
  }
  if (!have_indexes) {
    return Error("missing field 'indexes' of " + std::string(kSolutionDataExpectation));
  }
  return data;
}

nlohmann::json to_json(const SolutionData& data) {
  // The inner braces form a key and value pair, which makes the result an object; no indexes give
  // an empty array, which reads back as valid.
  return nlohmann::json{{"indexes", data.indexes}};
}

// The vector is moved, so a caller that passes an rvalue copies no entries.
Solution to_solution(SolutionData data) { return Solution{std::move(data.indexes)}; }

SolutionData to_solution_data(Solution solution) {
  return SolutionData{std::move(solution.indexes)};
}

}  // namespace zev::challenges::vector_search
