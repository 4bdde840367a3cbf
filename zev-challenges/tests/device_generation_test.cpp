// Instance generation on the emulator: what the host hands the kernels (through the scripted
// module), the real kernels' output, and the release of everything on every path.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "device_support.hpp"
#include "lib.hpp"

namespace zev::challenges::vector_search::testing {
namespace {

using vorlin::driver::result::DriverError;

template <class T>
void write_value(const safe::CudaModule& m, const char* name, T value) {
  write_global_bytes(m, name, &value, sizeof value);
}

// 64-bit FNV-1a over the bytes of both vector buffers.
std::uint64_t digest(const std::vector<float>& a, const std::vector<float>& b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto* v : {&a, &b}) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(v->data());
    for (std::size_t i = 0; i < v->size() * sizeof(float); ++i)
      h = (h ^ bytes[i]) * 0x100000001b3ull;
  }
  return h;
}

constexpr std::uint32_t kDigestQueries = 100;

// The digest of a 100-query instance, generated in this process.
std::uint64_t instance_digest() {
  auto ctx = take(safe::CudaContext::create(0));
  auto module = take(ctx->load_module(safe::Ptx::from_file(ZEV_DEVICE_MODULE_PATH)));
  Challenge c = take(Challenge::generate_instance(test_seed(9), Track{kDigestQueries}, module,
                                                  ctx->default_stream()));
  return digest(take(ctx->default_stream()->memcpy_dtov(c.database_vectors)),
                take(ctx->default_stream()->memcpy_dtov(c.query_vectors)));
}

const bool kDigestScenario = register_scenario("digest", [] {
  std::printf("%016llx\n", static_cast<unsigned long long>(instance_digest()));
  return 0;
});

using GenerationTest = ChallengeDeviceTest;

// The parameters, seed bytes, cumulative table and grids that reach the kernels, as the scripted
// kernels report them (its weights are 1, 2, ..., num_clusters).
TEST_F(GenerationTest, KernelsReceiveTheParametersSeedTableAndGrids) {
  struct Case {
    std::uint32_t num_queries, num_clusters, cluster_blocks, vector_blocks;
  };
  for (const Case& k :
       {Case{1000, 144, 1, 98}, Case{100, 15, 1, 10}, Case{10, 2, 1, 1}, Case{1, 1, 1, 1}}) {
    SCOPED_TRACE(k.num_queries);
    write_value(*scripted, "clusters_threads", 0ull);
    write_value(*scripted, "vectors_threads", 0ull);
    const Seed seed = test_seed(static_cast<std::uint8_t>(k.num_queries));
    auto stream = ctx->default_stream();
    Challenge c = take(Challenge::generate_instance(seed, Track{k.num_queries}, scripted, stream));
    EXPECT_EQ(scripted.use_count(), 1);
    EXPECT_EQ(stream.use_count(), 3);  // ours and the instance's two buffers

    EXPECT_EQ(c.seed, seed);
    EXPECT_EQ(c.num_queries, k.num_queries);
    EXPECT_EQ(c.vector_dims, 250u);
    EXPECT_EQ(c.database_size, 100 * k.num_queries);
    EXPECT_EQ(c.database_vectors.len(), 25'000ull * k.num_queries);
    EXPECT_EQ(c.query_vectors.len(), 250ull * k.num_queries);

    EXPECT_EQ(read_global(*scripted, "clusters_threads"), 1024ull * k.cluster_blocks);
    EXPECT_EQ(read_global(*scripted, "vectors_threads"), 1024ull * k.vector_blocks);

    const std::vector<float> q = read(c.query_vectors);
    const float expected_head[] = {6.451080322265625f,
                                   250.0f,
                                   0.2f,
                                   0.05f,
                                   static_cast<float>(k.num_clusters),
                                   static_cast<float>(100 * k.num_queries),
                                   static_cast<float>(k.num_queries),
                                   250.0f,
                                   static_cast<float>(k.num_clusters)};
    for (std::size_t i = 0; i < std::size(expected_head); ++i)
      EXPECT_EQ(q[i], expected_head[i]) << i;
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(q[9 + i], static_cast<float>(seed[i])) << i;

    std::vector<float> weights(k.num_clusters);
    for (std::uint32_t i = 0; i < k.num_clusters; ++i) weights[i] = static_cast<float>(i + 1);
    const std::vector<float> table = cumulative_table(weights);
    const std::vector<float> cdf(q.begin() + 41, q.begin() + 41 + k.num_clusters + 1);
    EXPECT_EQ(cdf, table);
    EXPECT_EQ(cdf.front(), 0.0f);
    EXPECT_EQ(cdf.back(), 1.0f);
  }
}

// The real kernels fill every vector, and the same seed gives the same vectors bit for bit.
TEST_F(GenerationTest, SameSeedSameVectorsOtherSeedOtherVectors) {
  Challenge a = generate(test_seed(1), 10);
  Challenge b = generate(test_seed(1), 10);
  Challenge other = generate(test_seed(2), 10);
  const std::vector<float> db = read(a.database_vectors), q = read(a.query_vectors);
  EXPECT_EQ(db, read(b.database_vectors));
  EXPECT_EQ(q, read(b.query_vectors));
  EXPECT_NE(db, read(other.database_vectors));
  EXPECT_NE(q, read(other.query_vectors));

  // Freshly zeroed buffers: every vector must have been written, with finite values.
  for (const std::vector<float>* v : {&db, &q}) {
    for (std::size_t start = 0; start < v->size(); start += 250) {
      bool written = false;
      for (std::size_t d = 0; d < 250; ++d) {
        ASSERT_TRUE(std::isfinite((*v)[start + d]));
        written = written || (*v)[start + d] != 0.0f;
      }
      ASSERT_TRUE(written) << "vector at " << start;
    }
  }
}

// Every party must get the same instance and the same judged distance from the same seed, on
// every platform (the x86-64 and AArch64 emulators, GPUs). These constants were computed once;
// every build must reproduce them bit for bit. A multiply-add contracted into a fused one, in the
// kernels or in the host side's arithmetic, or a platform-dependent library function, changes them.
TEST_F(GenerationTest, InstancesAndDistancesArePinnedForEveryPlatform) {
  struct Case {
    std::uint8_t seed;
    std::uint32_t num_queries;
    std::uint64_t digest;        // database and query bytes
    std::uint32_t average_bits;  // the average distance of the fixed solution below
  };
  const Case cases[] = {
      {0x00, 10, 0x9367bb87f54e89aeull, 0x41db5412u},   // average 27.41604995727539
      {0x00, 100, 0x8b99840d7363199aull, 0x4219d1c2u},  // average 38.45484161376953
      {0xa7, 10, 0x6c1c503c6128a5ddull, 0x41e13a2bu},   // average 28.15340232849121
      {0xa7, 100, 0x3843aaa5ab1af48eull, 0x421d1baeu},  // average 39.27703094482422
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "seed " << int{c.seed} << ", " << c.num_queries << " queries");
    Challenge instance = generate(test_seed(c.seed), c.num_queries);
    EXPECT_EQ(digest(read(instance.database_vectors), read(instance.query_vectors)), c.digest);
    // Query i answered by database vector (7919 i + 13) mod database_size.
    Solution solution;
    for (std::uint32_t i = 0; i < c.num_queries; ++i)
      solution.indexes.push_back((7919ull * i + 13) % instance.database_size);
    const float average =
        take(instance.evaluate_average_distance(solution, module, ctx->default_stream()));
    std::uint32_t bits;
    std::memcpy(&bits, &average, sizeof bits);
    EXPECT_EQ(bits, c.average_bits) << "average " << average;
  }
}

TEST(GenerationThreads, SameVectorsWhateverTheNumberOfHostThreads) {
  char here[32];
  std::snprintf(here, sizeof here, "%016llx\n", static_cast<unsigned long long>(instance_digest()));
  for (const char* threads : {"ZEV_EMULATOR_THREADS=1", "ZEV_EMULATOR_THREADS=5"}) {
    const ChildOutcome child = run_scenario("digest", {threads});
    EXPECT_EQ(child.exit_status, 0) << threads;
    EXPECT_EQ(child.output, here) << threads;
  }
}

// Grids are whole blocks of 1024 threads; those past the count they serve write nothing.
TEST_F(GenerationTest, ThreadsPastTheirCountWriteNothing) {
  auto stream = ctx->default_stream();
  constexpr float kSentinel = -12345.0f;
  const std::uint32_t dims = 250, clusters = 3, database = 1000, queries = 10;
  auto filled = [&](std::size_t n) {
    return take(stream->memcpy_stod<float>(std::vector<float>(n, kSentinel)));
  };
  const Seed seed = test_seed(3);
  auto seed_buffer = take(stream->memcpy_stod<std::uint8_t>(std::span<const std::uint8_t>(seed)));

  // Room for one cluster more than the kernel is told of.
  auto table_a = filled((clusters + 1) * dims);
  auto table_b = filled((clusters + 1) * dims);
  auto weights = filled(clusters + 1);
  {
    auto kernel = take(module->load_function("generate_clusters"));
    const float c0 = kClusterConstant0, c1 = kClusterConstant1, c2 = kClusterConstant2;
    auto args = stream->launch_builder(kernel);
    args.arg(std::as_const(seed_buffer)).arg(c0).arg(dims).arg(c1).arg(c2).arg(clusters);
    args.arg(table_a).arg(table_b).arg(weights);
    take(args.launch({1, 1, 1}, {1024, 1, 1}, 0));
  }
  const std::vector<float> w = read(weights), a = read(table_a), b = read(table_b);
  for (std::uint32_t c = 0; c < clusters; ++c) {
    EXPECT_GE(w[c], 0.5f);
    EXPECT_LT(w[c], 1.5f);
    for (std::uint32_t d = 0; d < dims; ++d) {
      const float centre = a[c * dims + d], deviation = b[c * dims + d];
      ASSERT_TRUE(centre >= -kClusterConstant0 / 2 && centre < kClusterConstant0 / 2) << centre;
      ASSERT_TRUE(deviation > 0.8f * kClusterConstant1 && deviation < 1.2f * kClusterConstant1);
    }
  }
  EXPECT_EQ(w[clusters], kSentinel);
  for (std::uint32_t d = 0; d < dims; ++d) {
    ASSERT_EQ(a[clusters * dims + d], kSentinel);
    ASSERT_EQ(b[clusters * dims + d], kSentinel);
  }

  const std::vector<float> table = cumulative_table(std::vector<float>(w.begin(), w.end() - 1));
  auto cdf = take(stream->memcpy_stod<float>(table));
  auto db = filled((database + 24) * dims);
  auto qv = filled((queries + 1) * dims);
  {
    auto kernel = take(module->load_function("generate_vectors"));
    auto args = stream->launch_builder(kernel);
    args.arg(std::as_const(seed_buffer)).arg(database).arg(queries).arg(dims).arg(clusters);
    args.arg(std::as_const(cdf)).arg(std::as_const(table_a)).arg(std::as_const(table_b));
    args.arg(db).arg(qv);
    take(args.launch({1, 1, 1}, {1024, 1, 1}, 0));
  }
  const std::vector<float> dbv = read(db), qvv = read(qv);
  for (std::size_t i = 0; i < dbv.size(); ++i) {
    ASSERT_EQ(dbv[i] == kSentinel, i >= database * dims) << i;
  }
  for (std::size_t i = 0; i < qvv.size(); ++i) {
    ASSERT_EQ(qvv[i] == kSentinel, i >= queries * dims) << i;
  }
}

// No query: the zero-length vector buffers go to the device layer as they are, which refuses
// them; the clusters were made and everything is given back.
TEST_F(GenerationTest, ZeroQueriesGoToTheDeviceLayerUntreated) {
  CallDelta launches("cuLaunchKernel");
  auto result = Challenge::generate_instance(test_seed(0), Track{0}, module, ctx->default_stream());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), error_text(DriverError(CUDA_ERROR_INVALID_VALUE)));
  EXPECT_EQ(launches(), 1u);
}

// A device failure at any step ends the run with its error and releases everything made so far,
// the caller's module and stream handles included.
TEST_F(GenerationTest, DeviceFailuresAreReturnedAndEverythingIsReleased) {
  struct Case {
    const char* plan;
    CUresult status;
  };
  const Case cases[] = {
      {"cuModuleGetFunction@1=500", CUDA_ERROR_NOT_FOUND},
      {"cuModuleGetFunction@2=500", CUDA_ERROR_NOT_FOUND},
      {"cuMemAllocAsync@1=2", CUDA_ERROR_OUT_OF_MEMORY},  // seed
      {"cuMemAllocAsync@3=2", CUDA_ERROR_OUT_OF_MEMORY},  // cluster weights
      {"cuMemAllocAsync@5=2", CUDA_ERROR_OUT_OF_MEMORY},  // cumulative table
      {"cuMemAllocAsync@7=2", CUDA_ERROR_OUT_OF_MEMORY},  // query vectors
      {"cuMemcpyHtoDAsync_v2@1=1", CUDA_ERROR_INVALID_VALUE},
      {"cuMemsetD8Async@2=1", CUDA_ERROR_INVALID_VALUE},
      {"cuLaunchKernel@1=719", CUDA_ERROR_LAUNCH_FAILED},
      {"cuLaunchKernel@2=719", CUDA_ERROR_LAUNCH_FAILED},
      {"cuStreamSynchronize@1=719", CUDA_ERROR_LAUNCH_FAILED},
      {"cuStreamSynchronize@2=719", CUDA_ERROR_LAUNCH_FAILED},
      {"cuMemcpyDtoHAsync_v2@1=1", CUDA_ERROR_INVALID_VALUE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.plan);
    auto stream = ctx->default_stream();
    Emu::faults(k.plan);
    auto result = Challenge::generate_instance(test_seed(5), Track{10}, module, stream);
    Emu::faults("");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), error_text(DriverError(k.status)));
    EXPECT_EQ(module.use_count(), 1);
    EXPECT_EQ(stream.use_count(), 1);
    ASSERT_TRUE(ctx->synchronize().ok());
    EXPECT_EQ(Emu::stats().live_buffers, 0u);
  }
}

// On a fuel-check stream every launch is followed by "finalize_kernel"; a spent budget ends the
// run with the out-of-fuel error.
TEST_F(GenerationTest, MeteredStreamRunsTheMeteringStepAndStopsOutOfFuel) {
  {
    CallDelta launches("cuLaunchKernel");
    Challenge c = take(
        Challenge::generate_instance(test_seed(6), Track{10}, module, ctx->fuel_check_stream()));
    EXPECT_EQ(launches(), 4u);
  }
  write_value(*module, "zev_fuel_limit", 0ull);
  vorlin::RTSigFuel::charge(1, 0);
  auto result =
      Challenge::generate_instance(test_seed(6), Track{10}, module, ctx->fuel_check_stream());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "DriverError(ZEV_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
}

// Under memory tracking only the instance's two buffers stay counted, and dropping the instance
// brings every counter back to 0; the emulator then reports nothing left.
TEST_F(GenerationTest, MemoryTrackingReturnsToZeroAndNothingLeaks) {
  ctx->enable_memory_tracking(0);
  {
    Challenge c = generate(test_seed(7), 10);
    const std::uint64_t instance_bytes = (25'000 + 250) * 10 * sizeof(float);
    EXPECT_EQ(ctx->device_memory_used(), instance_bytes);
    EXPECT_EQ(vorlin::RTSigFuel::device_memory_used(), instance_bytes);
    Solution s{std::vector<std::uint64_t>(10, 3)};
    const float avg = take(c.evaluate_average_distance(s, module, ctx->default_stream()));
    EXPECT_GT(avg, 0.0f);
    EXPECT_EQ(ctx->device_memory_used(), instance_bytes);
  }
  EXPECT_EQ(ctx->device_memory_used(), 0u);
  EXPECT_EQ(vorlin::RTSigFuel::device_memory_used(), 0u);
  module.reset();
  scripted.reset();
  ASSERT_TRUE(ctx->synchronize().ok());
  ctx.reset();
  const std::string report = emulator_report();
  EXPECT_NE(report.find("summary: 0 buffers (0 bytes), 0 events, 0 streams, 0 modules, 0 retained "
                        "contexts, 0 invalid frees, 0 double frees"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace zev::challenges::vector_search::testing
