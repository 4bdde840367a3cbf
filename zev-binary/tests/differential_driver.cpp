// Calls into the challenge library and the typed buffer operations for the differential check of
// the metering step (differential_entry.cpp has the module's exports). Each call prints what it
// got, so that the two copies of the module are also seen to compute the same.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "driver/safe/core.hpp"
#include "driver/safe/launch.hpp"
#include "driver/safe/slice.hpp"
#include "differential_device.hpp"
#include "vector_search/mod.hpp"

// C linkage and default visibility export each function under its plain name, so it can be looked
// up by name.
#define DIFF extern "C" __attribute__((visibility("default")))

namespace vs = zev::challenges::vector_search;
namespace safe = vorlin::driver::safe;

namespace {

std::string error_text(const zev::Error& e) { return std::string(e.message()); }
std::string error_text(const vorlin::driver::result::DriverError& e) { return e.to_string(); }

// Results of the challenge library and of the device layer alike.
template <class R>
void print_result(const char* what, const R& r) {
  // The temporary string behind c_str() lives until printf returns, so the pointer stays valid for
  // the call.
  std::printf("%s: %s\n", what, r.ok() ? "ok" : error_text(r.error()).c_str());
}

}  // namespace

DIFF void diff_records() {
  // Covers blanks around key and value, two neighbouring large counts, a repeated key, an unknown
  // key, a negative number, empty text and hexadecimal. Nothing is asserted; each outcome is only
  // printed.
  for (const char* text :
       {"num_queries=10", " num_queries = 171798 ", "num_queries=171799",
        "num_queries=1,num_queries=2", "size=3", "num_queries=-1", "", "num_queries=0x10"}) {
    zev::Result<vs::Track> t = vs::parse_track(text);
    std::printf(
        "track '%s': %s\n", text,
        t.ok() ? vs::to_string(t.value()).c_str() : std::string(t.error().message()).c_str());
  }
  print_result("read_track of a number", vs::read_track(nlohmann::json(3)));
  // Each text is valid JSON, so the parse does not throw and read_solution_data alone decides. The
  // last index, 18446744073709551615, is the largest unsigned 64-bit value.
  for (const char* json : {R"({"indexes":[1,2,3]})", R"({"indexes":[]})", R"({"indexes":[-1]})",
                           R"({"other":1})", R"([1,2])", R"({"indexes":[18446744073709551615]})"}) {
    zev::Result<vs::SolutionData> d = vs::read_solution_data(nlohmann::json::parse(json));
    std::printf(
        "solution data %s: %s\n", json,
        d.ok() ? vs::to_json(d.value()).dump().c_str() : std::string(d.error().message()).c_str());
  }
  // Distinct descending indexes, so a conversion that sorted or dropped some would print 0.
  vs::SolutionData data{{5, 4, 3, 2, 1}};
  vs::Solution s = vs::to_solution(data);
  vs::SolutionData back = vs::to_solution_data(s);
  std::printf("round trip: %d\n", static_cast<int>(back == data));
}

DIFF void diff_codec() {
  for (std::size_t n : {0, 1, 17, 1000}) {
    vs::Solution s;
    // Gives repeatable, scattered indexes below 100000: i = 1 yields 35761 and i = 2 yields 71522.
    for (std::size_t i = 0; i < n; ++i) s.indexes.push_back(i * 2654435761u % 100000);
    zev::Result<std::string> text = vs::write_solution(s);
    if (!text.ok()) {
      print_result("write_solution", text);
      continue;
    }
    zev::Result<vs::Solution> back = vs::parse_solution(text.value());
    // The text length is printed too, so encodings of different length show even when both decode
    // correctly.
    std::printf("codec %zu: %zu chars, %s\n", n, text.value().size(),
                back.ok() && back.value() == s ? "same" : "different");
  }
  for (const char* bad : {"", "####", "eJw=", "AAAA", "eJxjYGBgAAAABAAB"}) {
    print_result("parse_solution", vs::parse_solution(bad));
  }
  print_result("read_solution of a number", vs::read_solution(nlohmann::json(1)));
}

// The typed buffer operations on the device (the emulator, through the loader's search path).
DIFF void diff_buffers() {
  // Declared first and so destroyed last, after the stream and the buffers below.
  auto ctx = zev::differential::open_device();
  if (!ctx.ok()) {
    print_result("context", ctx);
    return;
  }
  std::shared_ptr<safe::CudaStream> stream = zev::differential::host_stream(*ctx.value());
  std::vector<std::uint64_t> values(300);
  // Squares run up to 299 * 299 = 89401 and are all different, so a shifted or shortened copy
  // cannot compare equal.
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i * i;
  auto up = stream->memcpy_stod(std::span<const std::uint64_t>(values));
  auto zeros = stream->alloc_zeros<float>(1000);
  auto plain = stream->alloc<std::uint32_t>(64);
  // UINT64_MAX / 4 is 2^62 - 1 elements; at 8 bytes each that is 2^65 - 8 bytes, more than 64 bits
  // can count.
  auto huge = stream->alloc<double>(UINT64_MAX / 4);
  print_result("memcpy_stod", up);
  print_result("alloc_zeros", zeros);
  print_result("alloc", plain);
  print_result("alloc of more than any device holds", huge);
  if (up.ok()) {
    auto down = stream->memcpy_dtov(up.value());
    std::printf("memcpy_dtov: %s\n", down.ok() && down.value() == values ? "same" : "different");
  }
  if (zeros.ok()) {
    auto down = stream->memcpy_dtov(zeros.value());
    float sum = 0;
    if (down.ok()) {
      for (float f : down.value()) sum += f;
    }
    // A failed read-back prints size 0, which sets it apart from a buffer of 1000 zeros with the
    // same sum.
    std::printf("zeros: %zu, sum %g\n", down.ok() ? down.value().size() : 0, sum);
  }
}

// Generates a small instance with the device module at `path` and evaluates a solution on it.
DIFF void diff_generate(const char* path) {
  auto ctx = zev::differential::open_device();
  if (!ctx.ok()) {
    print_result("context", ctx);
    return;
  }
  auto module = ctx.value()->load_module(safe::Ptx::from_file(path));
  if (!module.ok()) {
    print_result("module", module);
    return;
  }
  vs::Seed seed{};
  // The seed is fixed, so the output of separate runs can be compared; the cast keeps the low
  // byte, so i = 37 would give 259 - 256 = 3.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7);
  auto instance = vs::Challenge::generate_instance(seed, vs::Track{10}, module.value(),
                                                   zev::differential::host_stream(*ctx.value()));
  print_result("generate_instance", instance);
  if (!instance.ok()) return;
  vs::Solution s;
  // Ten indexes, 0, 3 and so on up to 27, to match the ten queries of Track{10}.
  for (std::uint64_t i = 0; i < 10; ++i) s.indexes.push_back(i * 3);
  auto average =
      instance.value().evaluate_average_distance(s, module.value(),
                                                 zev::differential::host_stream(*ctx.value()));
  print_result("evaluate_average_distance", average);
  if (average.ok()) std::printf("average %.6f\n", static_cast<double>(average.value()));
  // Two indexes for ten queries, to show what the evaluation does with a solution of the wrong
  // length.
  vs::Solution wrong{{1, 2}};
  print_result("evaluate with too few indexes",
               instance.value().evaluate_average_distance(wrong, module.value(),
                                                          zev::differential::host_stream(*ctx.value())));
}
