// Fuzz target: the record readers on JSON values. The input is JSON text (inputs that are not
// JSON end here); the value goes to the Track, Solution and SolutionData readers. A reader
// refuses a value of the wrong kind with its expectation text, and a SolutionData it accepts
// reads back unchanged from its own JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "vector_search/records.hpp"
#include "vector_search/solution_codec.hpp"

using namespace zev::challenges::vector_search;
using fuzz::check;

namespace {

bool mentions(const zev::Error& error, std::string_view text) {
  return error.message().find(text) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const nlohmann::json value =
      nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  const zev::Result<Track> track = read_track(value);
  if (!value.is_string()) check(!track.ok() && mentions(track.error(), kTrackExpectation));
  if (track.ok()) check(track.value().num_queries <= kMaxNumQueries);

  const zev::Result<Solution> solution = read_solution(value);
  if (!solution.ok()) check(mentions(solution.error(), kSolutionExpectation));

  const zev::Result<SolutionData> record = read_solution_data(value);
  if (!value.is_object()) {
    check(!record.ok() && mentions(record.error(), kSolutionDataExpectation));
  }
  if (record.ok()) {
    const zev::Result<SolutionData> again = read_solution_data(to_json(record.value()));
    check(again.ok() && again.value() == record.value());
    check(to_solution(record.value()).indexes == record.value().indexes);
  }
  return 0;
}
