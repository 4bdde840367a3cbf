// Fuzz target: the hyperparameter reader on arbitrary bytes. Beyond not crashing, a text it
// accepts must be one JSON object surrounded by whitespace only, free of NUL bytes, nested at
// most 127 levels deep, and its serialization must be accepted and serialize the same again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "hyperparameters.hpp"
#include "zev/metering.hpp"
#include "zev/panic.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int depth(const nlohmann::json& j) {
  int deepest = 0;
  if (j.is_structured()) {
    for (const auto& item : j) deepest = std::max(deepest, depth(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader is metered; the fuzzer measures behaviour, not cost.
  __fuel_remaining.store(std::numeric_limits<std::int64_t>::max() / 2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json object;
  try {
    object = zev::entry::read_hyperparameters(text);
  } catch (const zev::Panic&) {
    return 0;  // refused: the module's capture turns this into its panic error
  }
  check(object.is_object());
  check(text.find('\0') == std::string_view::npos);
  std::size_t first = 0, last = text.size();
  while (first < last && is_blank(text[first])) ++first;
  while (last > first && is_blank(text[last - 1])) --last;
  check(last - first >= 2 && text[first] == '{' && text[last - 1] == '}');
  check(depth(object) <= zev::entry::kMaxNesting);
  // Its serialization is accepted too and serializes the same. (Not compared as values: a
  // number beyond the range of a double reads as infinity, which serializes as null.)
  const std::string again = object.dump();
  check(zev::entry::read_hyperparameters(again).dump() == again);
  return 0;
}
