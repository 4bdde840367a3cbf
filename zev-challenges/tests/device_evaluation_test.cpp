// Solution evaluation on the emulator: the device's distances against the host's, the length
// check before any device work, the kernel's codes (real and scripted), and the release of
// everything on every path.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "device_support.hpp"

namespace zev::challenges::vector_search::testing {
namespace {

using vorlin::driver::result::DriverError;

using EvaluationTest = ChallengeDeviceTest;

double distance(const std::vector<float>& a, std::size_t i, const std::vector<float>& b,
                std::size_t j) {
  double sum = 0;
  for (std::size_t d = 0; d < 250; ++d) {
    const double diff = double(a[i * 250 + d]) - double(b[j * 250 + d]);
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

// The average Euclidean distance, computed on the host for two solutions: the nearest database
// vector of each query, and an arbitrary one. Queries come from the database's clusters, so the
// nearest vectors lie much closer than arbitrary ones.
TEST_F(EvaluationTest, AverageEuclideanDistanceMatchesTheHost) {
  Challenge c = generate(test_seed(11), 10);
  const std::vector<float> db = read(c.database_vectors), q = read(c.query_vectors);
  Solution nearest, arbitrary;
  double nearest_sum = 0, arbitrary_sum = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    std::size_t best = 0;
    for (std::size_t j = 1; j < 1000; ++j) {
      if (distance(q, i, db, j) < distance(q, i, db, best)) best = j;
    }
    nearest.indexes.push_back(best);
    nearest_sum += distance(q, i, db, best);
    arbitrary.indexes.push_back(97 * i + 5);
    arbitrary_sum += distance(q, i, db, 97 * i + 5);
  }
  auto stream = ctx->default_stream();
  const float near_avg = take(c.evaluate_average_distance(nearest, module, stream));
  const float arbitrary_avg = take(c.evaluate_average_distance(arbitrary, module, stream));
  EXPECT_EQ(module.use_count(), 1);
  EXPECT_EQ(stream.use_count(), 1);  // the instance holds a stream of its own
  EXPECT_NEAR(near_avg, nearest_sum / 10, 1e-4 * nearest_sum / 10);
  EXPECT_NEAR(arbitrary_avg, arbitrary_sum / 10, 1e-4 * arbitrary_sum / 10);
  EXPECT_LT(near_avg * 2, arbitrary_avg);
}

TEST_F(EvaluationTest, WrongLengthFailsBeforeAnyDeviceWork) {
  Challenge c = generate(test_seed(12), 10);
  for (std::size_t length : {9u, 11u, 0u}) {
    auto stream = ctx->default_stream();
    CallDelta lookups("cuModuleGetFunction"), allocs("cuMemAllocAsync"),
        copies("cuMemcpyHtoDAsync_v2");
    auto result = c.evaluate_average_distance(Solution{std::vector<std::uint64_t>(length, 0)},
                                              module, stream);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(),
              "Invalid number of indexes. Expected: 10, Actual: " + std::to_string(length));
    EXPECT_EQ(lookups() + allocs() + copies(), 0u);
    EXPECT_EQ(module.use_count(), 1);
    EXPECT_EQ(stream.use_count(), 1);
  }
}

TEST_F(EvaluationTest, IndexAtOrPastTheDatabaseIsInvalid) {
  Challenge c = generate(test_seed(13), 10);
  std::vector<std::uint64_t> indexes(10, 999);  // the last database vector: valid
  EXPECT_TRUE(c.evaluate_average_distance(Solution{indexes}, module, ctx->default_stream()).ok());
  for (std::uint64_t bad : {std::uint64_t{1000}, std::numeric_limits<std::uint64_t>::max()}) {
    indexes[7] = bad;
    auto result = c.evaluate_average_distance(Solution{indexes}, module, ctx->default_stream());
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error().message(), "Invalid index in solution");
  }
}

// What the scripted kernel leaves decides the result; the total counts only with code 0.
TEST_F(EvaluationTest, KernelCodesAndTotalsDecideTheResult) {
  Challenge c = generate(test_seed(14), 3);
  struct Case {
    float total;
    unsigned code;
    unsigned writes;
    const char* error;  // nullptr: success with `average`
    float average;
  };
  const Case cases[] = {
      {1.5f, 0, 1, nullptr, 0.5f},
      {9.0f, 7, 1, "Unknown error code: 7", 0},
      {9.0f, 1, 1, "Invalid index in solution", 0},
      {9.0f, 4294967295u, 1, "Unknown error code: 4294967295", 0},
      {9.0f, 7, 0, nullptr, 0.0f},  // writes nothing: the zeroed buffers mean success
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.code);
    write_global_bytes(*scripted, "scripted_total", &k.total, sizeof k.total);
    write_global_bytes(*scripted, "scripted_code", &k.code, sizeof k.code);
    write_global_bytes(*scripted, "scripted_writes", &k.writes, sizeof k.writes);
    auto result = c.evaluate_average_distance(Solution{{0, 1, 2}}, scripted, ctx->default_stream());
    if (k.error) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), k.error);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(result.value(), k.average);
    }
  }
}

// No query: the empty solution passes the length check and its zero-length index buffer goes to
// the device layer, which refuses it.
TEST_F(EvaluationTest, ZeroQueriesGoToTheDeviceLayerUntreated) {
  Challenge c = generate(test_seed(15), 1);
  c.num_queries = 0;
  CallDelta launches("cuLaunchKernel");
  auto result = c.evaluate_average_distance(Solution{}, module, ctx->default_stream());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), error_text(DriverError(CUDA_ERROR_INVALID_VALUE)));
  EXPECT_EQ(launches(), 0u);
}

TEST_F(EvaluationTest, DeviceFailuresAreReturnedAndEverythingIsReleased) {
  Challenge c = generate(test_seed(16), 10);
  struct Case {
    const char* plan;
    CUresult status;
  };
  const Case cases[] = {
      {"cuModuleGetFunction@1=500", CUDA_ERROR_NOT_FOUND},
      {"cuMemAllocAsync@1=2", CUDA_ERROR_OUT_OF_MEMORY},  // indexes
      {"cuMemAllocAsync@2=2", CUDA_ERROR_OUT_OF_MEMORY},  // total
      {"cuMemAllocAsync@3=2", CUDA_ERROR_OUT_OF_MEMORY},  // code
      {"cuMemcpyHtoDAsync_v2@1=1", CUDA_ERROR_INVALID_VALUE},
      {"cuMemsetD8Async@2=1", CUDA_ERROR_INVALID_VALUE},
      {"cuLaunchKernel@1=719", CUDA_ERROR_LAUNCH_FAILED},
      {"cuStreamSynchronize@1=719", CUDA_ERROR_LAUNCH_FAILED},
      {"cuMemcpyDtoHAsync_v2@1=1", CUDA_ERROR_INVALID_VALUE},
      {"cuMemcpyDtoHAsync_v2@2=1", CUDA_ERROR_INVALID_VALUE},
  };
  const std::uint64_t instance_buffers = 2;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.plan);
    auto stream = ctx->default_stream();
    Emu::faults(k.plan);
    auto result =
        c.evaluate_average_distance(Solution{std::vector<std::uint64_t>(10, 1)}, module, stream);
    Emu::faults("");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), error_text(DriverError(k.status)));
    EXPECT_EQ(module.use_count(), 1);
    EXPECT_EQ(stream.use_count(), 1);
    ASSERT_TRUE(ctx->synchronize().ok());
    EXPECT_EQ(Emu::stats().live_buffers, instance_buffers);
  }
}

}  // namespace
}  // namespace zev::challenges::vector_search::testing
