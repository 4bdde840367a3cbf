// Reading a solution's indexes as a user gives them: decimal numbers, one a line, from a file or
// standard input, or as separate command-line arguments. Anything that is not a decimal number
// from 0 to 2^64 - 1 is refused with a message that names where it was.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zev::host {

struct IndexInputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The value of `text` when it is a decimal number from 0 to 2^64 - 1 (digits only: no sign, no
// spaces, no leading "0x"); nullopt otherwise.
std::optional<std::uint64_t> parse_index(std::string_view text);

// One index per line. Spaces, tabs and a carriage return around a number are ignored; an empty
// last line (the end of a file that ends with a line feed) is not an entry. `source` names the
// input in messages ("indexes.txt line 3: ...").
std::vector<std::uint64_t> read_index_lines(std::istream& in, const std::string& source);

// Command-line arguments, each one index ("argument 2: ...").
std::vector<std::uint64_t> parse_index_arguments(std::span<const std::string> arguments);

}  // namespace zev::host
