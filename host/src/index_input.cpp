/*
 * Reads decimal indexes from a stream, one per line, or from command arguments, one each. Both
 * readers use parse_index and throw at the first bad item, naming its place counted from 1, so a
 * partial list is not returned.
 */
#include "zev/host/index_input.hpp"

#include <charconv>
#include <limits>

namespace zev::host {
namespace {

std::string refusal(const std::string& where, std::string_view text) {
  return where + ": '" + std::string(text) + "' is not an index (a decimal number from 0 to " +
         std::to_string(std::numeric_limits<std::uint64_t>::max()) + ")";
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::uint64_t> parse_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 18446744073709551616 is out of range and refused, while "007"
  // is accepted as 7.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::uint64_t> read_index_lines(std::istream& in, const std::string& source) {
  std::vector<std::uint64_t> indexes;
  std::string line;
  for (std::uint64_t number = 1; std::getline(in, line); ++number) {
    // Trimming also drops the carriage return of a CRLF line. A blank line becomes empty text and
    // is refused, not skipped.
    const std::string_view text = trim(line);
    const std::optional<std::uint64_t> value = parse_index(text);
    if (!value) throw IndexInputError(refusal(source + " line " + std::to_string(number), text));
    indexes.push_back(*value);
  }
  // The loop ends alike at the end of the input and on a read error; bad() keeps a broken read
  // from passing as a complete list.
  if (in.bad()) throw IndexInputError("cannot read " + source);
  return indexes;
}

std::vector<std::uint64_t> parse_index_arguments(std::span<const std::string> arguments) {
  std::vector<std::uint64_t> indexes;
  indexes.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::optional<std::uint64_t> value = parse_index(arguments[i]);
    if (!value) throw IndexInputError(refusal("argument " + std::to_string(i + 1), arguments[i]));
    indexes.push_back(*value);
  }
  return indexes;
}

}  // namespace zev::host
