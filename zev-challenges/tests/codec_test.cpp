/*
 * Checks the text form of a solution from the outside in: base64 alone, then the whole codec. Good
 * values go out through write_solution and must come back equal. Bad inputs are assembled from the
 * inner layers, so that one layer can be wrong while the ones around it stay valid. Refusals are
 * matched by a fragment of their message, which ties an input to the check that should stop it.
 * With ZEV_TEST_COUNTING_NEW defined, a per-thread counter, zeroed before each measured call, also
 * shows how much heap the codec requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#ifdef ZEV_TEST_COUNTING_NEW
#include "counting_new.hpp"
#endif
#include "vector_search/base64.hpp"
#include "vector_search/solution_codec.hpp"

namespace zev::challenges::vector_search {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A valid serialization of 32 bytes: the 8-byte count 3, then three 8-byte entries.
Bytes serialization_of_three() { return serialize_solution(Solution{{10, 20, 30}}); }

// Wraps any bytes in the two outer layers without going through write_solution, so a malformed
// serialization can reach the reader's innermost checks.
std::string form_of(const Bytes& serialization) {
  return base64_encode(zlib_compress(serialization));
}

// RFC 4648, section 10.
TEST(Base64, StandardVectorsBothWays) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    const Base64Result r = base64_decode(encoded);
    EXPECT_FALSE(r.error) << encoded;
    EXPECT_EQ(r.bytes, bytes_of(plain));
  }
  // Every byte value once. 256 is 85 groups of three plus one byte, so the text also ends in "==".
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(base64_decode(base64_encode(all)).bytes, all);
}

TEST(Base64, RefusesNonCanonicalText) {
  // Texts meant to fail on content keep a length that is a multiple of 4, or the length check
  // could answer first. In "Zh==" the second character is 33 (100001), whose low four bits belong
  // to no byte and must be zero; "Zg==" with 32 is the accepted spelling of the same byte.
  const std::pair<const char*, const char*> cases[] = {
      {"Zg=", "not a multiple of 4"},
      {"Zm9vY", "not a multiple of 4"},
      {"Zg==Zg==", "padding '=' before the end"},
      {"Z===", "padding '=' before the end"},
      {"====", "padding '=' before the end"},
      {"Zm$v", "invalid character at position 2"},
      {"Zm9-", "invalid character"},  // URL-safe alphabet
      {"Zm9_", "invalid character"},
      {" Zg=", "invalid character at position 0"},
      {"Zm9v\n\n\n\n", "invalid character at position 4"},
      {"Zh==", "non-zero unused bits"},
      {"Zm9=", "non-zero unused bits"},
  };
  for (const auto& [text, error] : cases) {
    const Base64Result r = base64_decode(text);
    // Must be an ASSERT: the next line dereferences the optional error.
    ASSERT_TRUE(r.error) << text;
    EXPECT_THAT(*r.error, HasSubstr(error)) << text;
    EXPECT_TRUE(r.bytes.empty());
  }
}

TEST(SolutionCodec, RoundTrips) {
  std::mt19937_64 rng(5);
  Solution largest;
  // Random entries hardly compress, so this form comes close to the longest a valid solution can
  // have and must still pass the reader's length limit. The fixed seed keeps the data the same on
  // every run.
  for (std::uint32_t i = 0; i < kMaxNumQueries; ++i) largest.indexes.push_back(rng());
  const Solution cases[] = {
      Solution{},
      Solution{{0}},
      Solution{{1, 18446744073709551615ull, 42, 99'999}},
      largest,
  };
  for (const Solution& s : cases) {
    const Result<std::string> form = write_solution(s);
    ASSERT_TRUE(form.ok());
    EXPECT_EQ(form.value().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    const Result<Solution> back = read_solution(nlohmann::json(form.value()));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), s);
  }
}

TEST(SolutionCodec, LittleEndianLayout) {
  const Bytes expected{2,    0,    0,    0,    0,    0,    0,    0,  // entry count
                       0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xff, 0, 0, 0, 0, 0, 0, 0};
  // The low byte comes first, so 0x0102030405060708 starts with 08 and 255 with ff.
  EXPECT_EQ(serialize_solution(Solution{{0x0102030405060708ull, 255}}), expected);
  // A form written by hand from the documented layers reads back.
  const Result<Solution> r = parse_solution(form_of(expected));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().indexes, (std::vector<std::uint64_t>{0x0102030405060708ull, 255}));
}

TEST(SolutionCodec, WriterRefusesMoreEntriesThanAnyInstance) {
  // One entry above the limit. All entries are zero and would compress to very little, so only the
  // entry count can be the reason for refusal.
  const Result<std::string> r = write_solution(Solution{std::vector<std::uint64_t>(171'799)});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(std::string(r.error().message()), HasSubstr("at most 171798"));
}

TEST(SolutionCodec, RefusesBadInput) {
  const Bytes good = serialization_of_three();
  const Bytes compressed = zlib_compress(good);

  Bytes flipped = compressed;
  flipped[flipped.size() / 2] ^= 0x40;
  Bytes bad_check = compressed;
  bad_check.back() ^= 1;  // the Adler-32 check value closes the stream
  // Cuts into the 4-byte check value: the deflate data is complete, but the stream never reaches
  // its end.
  Bytes truncated(compressed.begin(), compressed.end() - 3);
  Bytes trailing = compressed;
  trailing.push_back(0);
  Bytes two_streams = compressed;
  // The second stream is valid by itself, yet counts as trailing bytes because only one is
  // allowed.
  two_streams.insert(two_streams.end(), compressed.begin(), compressed.end());

  Bytes count_too_large = good;
  // Byte 0 is the low byte of the count. Four entries would need 40 bytes, and only 32 are there.
  count_too_large[0] = 4;
  Bytes extra_byte = good;
  extra_byte.push_back(0);
  // serialize_solution does not enforce the entry limit, so it can build this input: 8 + 8 *
  // 171799 = 1374400 bytes, 8 over the cap.
  Bytes over_cap = serialize_solution(Solution{std::vector<std::uint64_t>(kMaxNumQueries + 1)});

  struct Case {
    std::string text;
    const char* error;
  };
  // The over-long text has 3665052 characters, one base64 group above the limit, so its length is
  // still a multiple of 4 and only the size is wrong.
  const Case cases[] = {
      {"not base64!", "not base64"},
      {form_of(good) + "\n", "not base64"},
      {base64_encode(good), "corrupt compressed stream"},  // never compressed
      {base64_encode(flipped), "corrupt compressed stream"},
      {base64_encode(bad_check), "corrupt compressed stream"},
      {base64_encode(truncated), "truncated"},
      {base64_encode(Bytes{}), "truncated"},
      {base64_encode(trailing), "trailing bytes"},
      {base64_encode(two_streams), "trailing bytes"},
      {form_of(Bytes{1, 0, 0}), "3 bytes is too short"},
      {form_of(Bytes{}), "0 bytes is too short"},
      {form_of(count_too_large), "does not match its entry count 4"},
      {form_of(extra_byte), "33 bytes does not match its entry count 3"},
      {form_of(over_cap), "inflates beyond 1374392 bytes"},
      // A valid zlib header asking for a preset dictionary (id 1), which no writer uses.
      {base64_encode(Bytes{0x78, 0x20, 0, 0, 0, 1, 0x03, 0x00}), "needs a preset dictionary"},
      {std::string(3'665'052, 'A'), "longer than the form of any solution (at most 3665048)"},
      // A few hundred bytes that would inflate to 64 MiB of zeros.
      {form_of(Bytes(64u << 20, 0)), "inflates beyond 1374392 bytes"},
  };
  for (const Case& c : cases) {
    const Result<Solution> r = read_solution(nlohmann::json(c.text));
    ASSERT_FALSE(r.ok()) << c.error;
    const std::string message(r.error().message());
    EXPECT_THAT(message, HasSubstr(c.error));
    EXPECT_THAT(message, HasSubstr("expected " + std::string(kSolutionExpectation)));
  }
}

// zlib's working memory (its windows and state) comes from the C++ heap, which inside a module is
// the host's heap, rather than from the C library's malloc, which would escape the accounting.
TEST(SolutionCodec, CompressionMemoryComesFromTheCppHeap) {
#ifndef ZEV_TEST_COUNTING_NEW
  GTEST_SKIP() << "needs the counting operator new, which the sanitizer builds cannot replace";
#else
  const Solution s{{1, 2, 3}};
  // Reset after the solution is built, so its own allocation is not counted. The counter only adds
  // up requests; freeing memory does not lower it.
  zev_test_new_bytes = 0;
  const Result<std::string> form = write_solution(s);
  ASSERT_TRUE(form.ok());
  EXPECT_GE(zev_test_new_bytes, std::size_t{64} << 10);  // deflate's two 32 KiB windows and more

  zev_test_new_bytes = 0;
  ASSERT_TRUE(parse_solution(form.value()).ok());
  // inflate's state alone is several KiB; the reader's own buffers here are under 200 bytes
  EXPECT_GE(zev_test_new_bytes, std::size_t{4} << 10);
#endif
}

TEST(SolutionCodec, RefusesValuesThatAreNotText) {
  using nlohmann::json;
  // The object uses the record's own field name and is still refused: a solution is accepted only
  // as a JSON string.
  for (const json& v :
       {json(12), json::array({1, 2}), json{{"indexes", json::array()}}, json(nullptr)}) {
    const Result<Solution> r = read_solution(v);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(std::string(r.error().message()), HasSubstr(kSolutionExpectation));
  }
  // The expectation names the layers outermost first and ends with the record's name.
  EXPECT_THAT(std::string(kSolutionExpectation), ::testing::EndsWith("Solution"));
}

}  // namespace
}  // namespace zev::challenges::vector_search
