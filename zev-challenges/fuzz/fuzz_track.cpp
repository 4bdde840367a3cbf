// Fuzz target: the Track text. An accepted track has a query count whose instance fits in 32-bit
// element counts, its text form reads back as the same track, and reading the text wrapped in a
// JSON string gives the same outcome.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "vector_search/records.hpp"

using namespace zev::challenges::vector_search;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const zev::Result<Track> track = parse_track(text);
  const zev::Result<Track> wrapped = read_track(nlohmann::json(std::string(text)));
  check(track.ok() == wrapped.ok());
  if (!track.ok()) {
    check(!track.error().message().empty());
    return 0;
  }
  const Track& t = track.value();
  check(wrapped.value() == t);
  check(t.num_queries <= kMaxNumQueries);
  const std::uint64_t database_elements =
      std::uint64_t{kVectorDims} * kDatabaseVectorsPerQuery * t.num_queries;
  check(database_elements <= std::numeric_limits<std::uint32_t>::max());
  const zev::Result<Track> again = parse_track(to_string(t));
  check(again.ok() && again.value() == t);
  return 0;
}
