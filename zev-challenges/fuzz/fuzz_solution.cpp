// Fuzz target: the external form of a Solution. An accepted text holds at most the largest
// instance's query count of entries; written again, it gives a text that is accepted and reads
// back as the same indexes. Every refusal carries the reader's expectation text, and reading the
// text wrapped in a JSON string gives the same outcome.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vector_search/solution_codec.hpp"

using namespace zev::challenges::vector_search;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zev::Result<Solution> solution = parse_solution(text);
  const zev::Result<Solution> wrapped = read_solution(nlohmann::json(std::string(text)));
  check(solution.ok() == wrapped.ok());
  if (!solution.ok()) {
    check(solution.error().message().find(kSolutionExpectation) != std::string_view::npos);
    return 0;
  }
  check(wrapped.value() == solution.value());
  check(solution.value().indexes.size() <= kMaxNumQueries);
  const zev::Result<std::string> written = write_solution(solution.value());
  check(written.ok());
  const zev::Result<Solution> again = parse_solution(written.value());
  check(again.ok() && again.value().indexes == solution.value().indexes);
  return 0;
}
