/*
 * Feeds the Track and SolutionData readers tables of JSON inputs, some to be accepted and some
 * refused. A reader answers with a Result, so the tests assert ok() before they touch value() or
 * error(). Accepted data is also carried back through the writers to show that nothing is lost on
 * the way. Refusals are matched by a substring of the message, which makes that wording part of
 * what is pinned here.
 */
#include "vector_search/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zev::challenges::vector_search {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(TrackReader, AcceptsKeyValueText) {
  struct Case {
    const char* text;
    std::uint32_t num_queries;
  };
  // Blanks and tabs around the key and the value are dropped, and leading zeros do not change the
  // base, so "007" reads as 7. The largest accepted count is 171798; the refusal table below holds
  // 171799.
  const Case cases[] = {
      {"num_queries=1000", 1000},      {" num_queries = 5\t", 5}, {"num_queries=0", 0},
      {"num_queries=171798", 171'798}, {"num_queries=007", 7},
  };
  for (const Case& c : cases) {
    const Result<Track> r = read_track(json(c.text));
    // ASSERT leaves the test at the first bad row, so value() is not reached on a failed Result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r.value().num_queries, c.num_queries) << c.text;
  }
  const Track track{4242};
  EXPECT_EQ(to_string(track), "num_queries=4242");
  EXPECT_EQ(parse_track(to_string(track)).value(), track);
}

TEST(TrackReader, RefusesBadText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Blank text counts as having no pairs, hence the missing key, while a stray comma makes an
  // empty pair. In "10=3" the split falls on the first '=', leaving the rest as the value.
  // 4294967296 is 2^32, which would wrap to 0 in 32 bits, and the last row overflows 64 bits as
  // well.
  const Case cases[] = {
      {"", "missing key 'num_queries'"},
      {"  ", "missing key 'num_queries'"},
      {"num_queries=10,num_queries=10", "key 'num_queries' appears more than once"},
      {"queries=10", "unknown key 'queries'"},
      {"num_queries=10,seed=3", "unknown key 'seed'"},
      {"NUM_QUERIES=10", "unknown key 'NUM_QUERIES'"},
      {"num_queries", "pair 'num_queries' has no '='"},
      {"num_queries=10,", "empty pair"},
      {",num_queries=10", "empty pair"},
      {"num_queries=", "invalid value '' for key 'num_queries'"},
      {"num_queries=abc", "invalid value 'abc' for key 'num_queries'"},
      {"num_queries=-1", "invalid value '-1'"},
      {"num_queries=+1", "invalid value '+1'"},
      {"num_queries=1 0", "invalid value '1 0'"},
      {"num_queries=0x10", "invalid value '0x10'"},
      {"num_queries=1.5", "invalid value '1.5'"},
      {"num_queries=10=3", "invalid value '10=3'"},
      {"num_queries=171799", "value '171799' for key 'num_queries' is too large: at most 171798"},
      {"num_queries=4294967296", "value '4294967296' for key 'num_queries' is too large"},
      {"num_queries=99999999999999999999999", "is too large"},
  };
  for (const Case& c : cases) {
    const Result<Track> r = read_track(json(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_THAT(std::string(r.error().message()), HasSubstr(c.error)) << c.text;
  }
}

TEST(TrackReader, RefusesValuesThatAreNotStrings) {
  // The one-element array holds valid text and is refused all the same: the reader does not unwrap
  // it.
  for (const json& v : {json(1000), json::array({"num_queries=1"}), json{{"num_queries", 1}},
                        json(nullptr), json(true)}) {
    const Result<Track> r = read_track(v);
    ASSERT_FALSE(r.ok()) << v.dump();
    EXPECT_THAT(std::string(r.error().message()),
                HasSubstr("a string of the form 'key=value,key=value'"));
  }
}

TEST(SolutionDataReader, ReadsNamedField) {
  // The bounds of a list: 18446744073709551615 is 2^64 - 1, the largest index that fits, and an
  // empty list is valid.
  const json good[] = {
      json{{"indexes", json::array({0, 7, 18446744073709551615ull})}},
      json{{"indexes", json::array()}},
  };
  for (const json& v : good) {
    const Result<SolutionData> r = read_solution_data(v);
    ASSERT_TRUE(r.ok()) << v.dump() << ": " << r.error().message();
    EXPECT_EQ(to_json(r.value()), v);
    EXPECT_EQ(to_solution(r.value()).indexes, v["indexes"].get<std::vector<std::uint64_t>>());
  }
  const Solution s{{4, 5}};
  EXPECT_EQ(to_solution(to_solution_data(s)), s);
}

TEST(SolutionDataReader, RefusesOtherShapes) {
  struct Case {
    json value;
    const char* error;
  };
  // Entries are numbered from 0, so in {1, -1} the bad one is entry 1. Fractions are refused, not
  // truncated.
  const Case cases[] = {
      {json::array({json::array({1, 2})}), "expected struct SolutionData"},
      {json("indexes"), "expected struct SolutionData"},
      {json(3), "expected struct SolutionData"},
      {json{{"indexes", json::array({1})}, {"extra", 1}}, "unknown field 'extra'"},
      {json{{"idx", json::array({1})}}, "expected field identifier"},
      {json::object(), "missing field 'indexes' of struct SolutionData"},
      {json{{"indexes", 5}}, "invalid type for field 'indexes'"},
      {json{{"indexes", json::array({1, -1})}}, "invalid entry 1 of field 'indexes': -1"},
      {json{{"indexes", json::array({1.5})}}, "invalid entry 0 of field 'indexes': 1.5"},
      {json{{"indexes", json::array({"1"})}}, "invalid entry 0"},
      {json{{"indexes", json::array({1e30})}}, "expected an unsigned 64-bit integer"},
  };
  for (const Case& c : cases) {
    const Result<SolutionData> r = read_solution_data(c.value);
    ASSERT_FALSE(r.ok()) << c.value.dump();
    EXPECT_THAT(std::string(r.error().message()), HasSubstr(c.error)) << c.value.dump();
  }
}

// An entry nested far deeper than any stack holds (here 300,000 arrays) is refused like any
// other entry that is not a number: the error names what it is without rendering it, which
// would recurse once per level.
TEST(SolutionDataReader, RefusesADeeplyNestedEntryWithoutRenderingIt) {
  json deep = json::array();
  // Moving matters: a copy would recurse through the levels built so far on each pass.
  for (int i = 0; i < 300000; ++i) deep = json::array({std::move(deep)});
  const json value{{"indexes", json::array({1, std::move(deep)})}};
  const Result<SolutionData> r = read_solution_data(value);
  // Nothing is streamed on failure here, because dump() would itself recurse once per level.
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(std::string(r.error().message()),
              HasSubstr("invalid entry 1 of field 'indexes': an array of 1 entry, expected"));
}

}  // namespace
}  // namespace zev::challenges::vector_search
