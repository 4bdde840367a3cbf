// The example module end to end: zev-host generates an instance on the emulator, writes it out,
// runs the module on it and judges what it saved. The answers are checked against a brute-force
// search over the written files; failures (bad hyperparameters, device faults injected into the
// emulator, too little device memory) must come back as errors with nothing left on the device.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "tool_test_support.hpp"
#include "vector_search/mod.hpp"
#include "zev/host/vector_files.hpp"
#include "zev/metering.hpp"

namespace {

namespace vs = zev::challenges::vector_search;

const std::string kSeed = "5eed00112233445566778899aabbccddeeff00112233445566778899aabbccdd";
constexpr const char* kCleanReport =
    "zev emulator report\nsummary: 0 buffers (0 bytes), 0 events, 0 streams, 0 modules, 0 "
    "retained contexts, 0 invalid frees, 0 double frees\n";

using zev::test::shell;
using zev::test::ToolRun;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ExactSearch : public zev::test::ScratchDir {
 protected:
  ExactSearch() : ScratchDir("exact-search-") {}

  static void SetUpTestSuite() {
    // The challenge library (decoding solutions here) is metered code.
    __fuel_remaining.store(std::numeric_limits<std::int64_t>::max() / 2);
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
    // The emulated cuBLAS computes with OpenBLAS, whose own worker threads are not instrumented:
    // the thread sanitizer cannot see that a product is complete before the next kernel on the
    // stream reads it, and reports the read. On one OpenBLAS thread the product is made by the
    // stream's worker itself, where the ordering is visible.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
#endif
#endif
  }
  // zev-host run of the example module, with the report of the emulator in report.txt.
  ToolRun run_module(const std::string& track, const std::string& hyperparameters,
                     const std::string& environment = "", const std::string& more = "") {
    std::string cmd = environment + " ZEV_EMULATOR_REPORT=" + path("report.txt") + " " + ZEV_HOST +
                      " run --json --fuel 1000000000 --module " + EXACT_SEARCH_MODULE + " --seed " +
                      kSeed + " --track " + track + " --solution-out " + path("solution.txt") +
                      more;
    if (!hyperparameters.empty()) cmd += " --hyperparameters " + quoted(hyperparameters);
    return shell(cmd);
  }
};

// The profile form (libzev_exact_search_profile.so) charges what the normal form charges, to the
// unit, with the same signature and memory counters, and its functions' fuel adds up to the fuel
// used; a module that is not a profile form is refused by --profile.
TEST_F(ExactSearch, ProfileFormChargesAsTheNormalFormAndItsFunctionsAddUpToTheFuelUsed) {
  for (const char* hyperparameters : {"", R"({"query_block_size": 7, "database_block_size": 333})"}) {
    SCOPED_TRACE(hyperparameters);
    std::string args = " run --json --fuel 1000000000 --seed " + kSeed + " --track num_queries=40";
    if (*hyperparameters != 0) args += " --hyperparameters " + quoted(hyperparameters);
    const ToolRun normal = shell(std::string(ZEV_HOST) + args + " --module " + EXACT_SEARCH_MODULE);
    const ToolRun profiled = shell(std::string(ZEV_HOST) + args + " --profile --module " +
                                   EXACT_SEARCH_PROFILE_MODULE);
    ASSERT_EQ(normal.status, 0) << normal.out;
    ASSERT_EQ(profiled.status, 0) << profiled.out;
    const nlohmann::json a = nlohmann::json::parse(normal.out);
    const nlohmann::json b = nlohmann::json::parse(profiled.out);
    for (const char* key : {"fuel", "gpu_fuel", "signature", "memory", "counters", "average_distance"}) {
      EXPECT_EQ(a[key], b[key]) << key;
    }
    EXPECT_FALSE(a.contains("profile"));

    const std::int64_t used = b["fuel"]["used"].get<std::int64_t>();
    EXPECT_EQ(used, 1000000000 - b["counters"]["__fuel_remaining"].get<std::int64_t>());
    ASSERT_GT(used, 0);
    std::int64_t sum = 0;
    std::uint64_t previous = std::numeric_limits<std::uint64_t>::max();
    std::set<std::string> names;
    for (const nlohmann::json& row : b["profile"]) {
      const auto fuel = row["fuel"].get<std::uint64_t>();
      EXPECT_LE(fuel, previous) << "not by self fuel, highest first";
      previous = fuel;
      sum += static_cast<std::int64_t>(fuel);
      EXPECT_NEAR(row["share"].get<double>(), static_cast<double>(fuel) / used, 1e-12);
      names.insert(row["name"].get<std::string>());
    }
    EXPECT_EQ(sum, used);
    EXPECT_EQ(names.count("(not profiled)"), 0u) << "every library of the module is in the profile";
    // Demangled, from the solver, the challenge library and the entry.
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
      return n.find("search(") != std::string::npos || n.find("solve_challenge(") != std::string::npos;
    })) << profiled.out;
    EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
      return n.find("zev::challenges::vector_search::") != std::string::npos;
    })) << profiled.out;
  }
  const ToolRun text = shell(std::string(ZEV_HOST) + " run --fuel 1000000000 --profile --module " +
                             EXACT_SEARCH_PROFILE_MODULE);
  ASSERT_EQ(text.status, 0) << text.out;
  EXPECT_TRUE(std::regex_search(text.out, std::regex("\nprofile:\n +share +fuel  name\n +0\\.[0-9]{4} +[0-9]+  ")))
      << text.out;
  const ToolRun refused =
      shell(std::string(ZEV_HOST) + " run --profile --module " + EXACT_SEARCH_MODULE, true);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.out.find("is not a profile form"), std::string::npos) << refused.out;
}

double distance(const float* a, const float* b, std::uint32_t dims) {
  double squares = 0;
  for (std::uint32_t d = 0; d < dims; ++d) {
    const double diff = static_cast<double>(a[d]) - b[d];
    squares += diff * diff;
  }
  return std::sqrt(squares);
}

TEST_F(ExactSearch, SavedSolutionIsTheBruteForceAnswerAndRunJudgesItAsEvaluateDoes) {
  struct Case {
    std::uint32_t num_queries;
    const char* hyperparameters;
  };
  for (const Case& k :
       {Case{20, ""}, Case{20, R"({"query_block_size": 7, "database_block_size": 333})"},
        Case{3, R"({"database_block_size": 1})"},
        Case{64, R"({"query_block_size": 64, "database_block_size": 6400})"},
        Case{50, R"({"query_block_size": 1})"}}) {
    SCOPED_TRACE(std::to_string(k.num_queries) + " queries, " + k.hyperparameters);
    const std::string track = "num_queries=" + std::to_string(k.num_queries);
    const std::string files = path("instance");
    ASSERT_EQ(shell(std::string(ZEV_HOST) + " generate --seed " + kSeed + " --track " + track +
                    " --out " + files)
                  .status,
              0);
    const ToolRun run = run_module(track, k.hyperparameters, "", " --optimal");
    ASSERT_EQ(run.status, 0) << run.out;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    ASSERT_EQ(report["result"]["ok"], true) << run.out;
    ASSERT_EQ(report["solution"]["saved"], true) << run.out;
    EXPECT_EQ(read_file(path("report.txt")), kCleanReport);

    auto solution = vs::parse_solution(
        read_file(path("solution.txt")).substr(0, read_file(path("solution.txt")).find('\n')));
    ASSERT_TRUE(solution.ok());
    const std::vector<std::uint64_t>& answers = solution.value().indexes;
    const zev::host::VectorSet db = zev::host::read_fvecs(files + "/database.fvecs");
    const zev::host::VectorSet q = zev::host::read_fvecs(files + "/queries.fvecs");
    // The tool's own exact answers, written beside the instance.
    const std::vector<std::uint64_t> truth =
        zev::host::read_ivecs_top1(files + "/groundtruth.ivecs");
    ASSERT_EQ(answers.size(), q.count);
    ASSERT_EQ(truth.size(), q.count);
    EXPECT_EQ(read_file(files + "/groundtruth.ivecs").size(), q.count * 8);  // k = 1, the index
    double total = 0;
    for (std::uint64_t i = 0; i < q.count; ++i) {
      const float* query = &q.floats[i * q.dims];
      std::uint64_t best = 0;
      double best_distance = std::numeric_limits<double>::infinity();
      for (std::uint64_t j = 0; j < db.count; ++j) {
        const double d = distance(query, &db.floats[j * db.dims], q.dims);
        if (d < best_distance) {
          best_distance = d;
          best = j;
        }
      }
      for (const auto& [who, answer] :
           {std::pair{"module", answers[i]}, std::pair{"truth", truth[i]}}) {
        ASSERT_LT(answer, db.count) << who << ", query " << i;
        // The same vector, or (a tie in float arithmetic) one at the same distance.
        if (answer != best) {
          EXPECT_NEAR(distance(query, &db.floats[answer * db.dims], q.dims), best_distance,
                      1e-6 * best_distance)
              << who << ", query " << i << ": " << answer << " instead of " << best;
        }
      }
      total += best_distance;
    }

    // run's judgement is evaluate's, and both agree with the brute force over the files.
    const ToolRun evaluated =
        shell(std::string(ZEV_HOST) + " evaluate --json --seed " + kSeed + " --track " + track +
              " --solution-file " + path("solution.txt"));
    ASSERT_EQ(evaluated.status, 0) << evaluated.out;
    const float judged = report["solution"]["average_distance"];
    EXPECT_EQ(nlohmann::json::parse(evaluated.out)["result"]["average_distance"].get<float>(),
              judged);
    EXPECT_NEAR(judged, total / static_cast<double>(q.count), 1e-4 * judged);
    // The answers are exact: no gap to the optimum, which is the one generate wrote down.
    const nlohmann::json instance = nlohmann::json::parse(read_file(files + "/instance.json"));
    EXPECT_EQ(report["average_distance"].get<float>(), judged);
    EXPECT_EQ(report["optimal_distance"].get<float>(), instance["optimal_distance"].get<float>());
    EXPECT_EQ(report["gap"].get<float>(), 0.0f) << run.out;

    // GPU fuel: m x n x k x 5 for the products, whatever the blocks, and 5 for each other call
    // (handle creation, its stream, its destruction after the last metered launch, which the
    // judged total takes from the counter it is still in).
    EXPECT_EQ(report["gpu_fuel"]["used"], db.count * q.count * 250 * 5 + 15);
    EXPECT_EQ(report["counters"]["__vorlin_fuel_used"], 5u);
  }
}

// The arg-min kernel on its own, against the in-order scan it must equal: over blocks of the
// database, the first strictly smallest |d|^2 - 2 d.q wins, NaN scores never do. Small integer
// values make many exact ties, within a chunk of the scan, across chunks and across blocks.
TEST_F(ExactSearch, ArgminKernelKeepsTheFirstStrictlySmallestScoreOverBlocks) {
  namespace safe = vorlin::driver::safe;
  auto context = safe::CudaContext::create(0);
  ASSERT_TRUE(context) << context.error().to_string();
  auto module = context.value()->load_module(safe::Ptx::from_file(ZEV_DEVICE_MODULE_PATH));
  ASSERT_TRUE(module) << module.error().to_string();
  auto argmin = module.value()->load_function("exact_search_argmin");
  ASSERT_TRUE(argmin);
  const std::shared_ptr<safe::CudaStream> stream = context.value()->default_stream();
  constexpr std::uint32_t kQueries = 5;
  std::uint64_t state = 12345;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(state >> 33);
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::uint32_t rows : {1u, 7u, 63u, 64u, 65u, 129u, 300u}) {
    SCOPED_TRACE("database block of " + std::to_string(rows));
    constexpr int kBlocks = 3;
    // Per block: products (column-major, rows x queries) and norms.
    std::vector<std::vector<float>> products(kBlocks), norms(kBlocks);
    for (int b = 0; b < kBlocks; ++b) {
      for (std::uint32_t r = 0; r < rows; ++r) norms[b].push_back(static_cast<float>(next() % 9));
      for (std::uint32_t i = 0; i < rows * kQueries; ++i) {
        const std::uint32_t v = next() % 16;
        products[b].push_back(v == 15 ? nan : static_cast<float>(v % 6));
      }
    }
    // Query 4: NaN everywhere but its last row; query 3: NaN at row 0, where a scan starts.
    for (int b = 0; b < kBlocks; ++b) {
      for (std::uint32_t r = 0; r < rows; ++r) {
        products[b][4 * rows + r] = b == kBlocks - 1 && r == rows - 1 ? 1.0f : nan;
      }
    }
    products[0][3 * rows] = nan;

    std::vector<float> want_score(kQueries);
    std::vector<std::uint64_t> want_index(kQueries);
    for (std::uint32_t j = 0; j < kQueries; ++j) {
      for (int b = 0; b < kBlocks; ++b) {
        for (std::uint32_t r = 0; r < rows; ++r) {
          const float score = norms[b][r] - 2.0f * products[b][j * rows + r];
          if ((b == 0 && r == 0) || score < want_score[j]) {
            want_score[j] = score;
            want_index[j] = static_cast<std::uint64_t>(b) * rows + r;
          }
        }
      }
    }

    auto best_score = stream->alloc<float>(kQueries);
    auto best_index = stream->alloc<std::uint64_t>(kQueries);
    ASSERT_TRUE(best_score && best_index);
    for (int b = 0; b < kBlocks; ++b) {
      auto p = stream->memcpy_stod(std::span<const float>(products[b]));
      auto n = stream->memcpy_stod(std::span<const float>(norms[b]));
      ASSERT_TRUE(p && n);
      const std::uint64_t first_index = static_cast<std::uint64_t>(b) * rows;
      auto launched = stream->launch_builder(argmin.value())
                          .arg(std::as_const(p.value()))
                          .arg(std::as_const(n.value()))
                          .arg(rows)
                          .arg(kQueries)
                          .arg(first_index)
                          .arg(best_score.value())
                          .arg(best_index.value())
                          .launch({1}, {32}, 0);
      ASSERT_TRUE(launched) << launched.error().to_string();
      ASSERT_TRUE(stream->synchronize());
    }
    const auto scores = stream->memcpy_dtov(best_score.value());
    const auto indexes = stream->memcpy_dtov(best_index.value());
    ASSERT_TRUE(scores && indexes);
    EXPECT_EQ(indexes.value(), want_index);
    for (std::uint32_t j = 0; j < kQueries; ++j) {
      if (std::isnan(want_score[j])) {
        EXPECT_TRUE(std::isnan(scores.value()[j])) << "query " << j;
      } else {
        EXPECT_EQ(scores.value()[j], want_score[j]) << "query " << j;
      }
    }
  }
}

// The GPU budget is the tool's to judge after the call: a run that used more than --gpu-fuel is
// out of fuel whatever the module returned (here it returns the launch's out-of-fuel error, or,
// when only charges after its last launch pass the budget, success); using exactly the budget
// passes.
TEST_F(ExactSearch, AGpuBudgetSpentIsOutOfFuelWhateverTheModuleReturned) {
  const std::string track = "num_queries=20";
  const ToolRun free_run = run_module(track, "");
  ASSERT_EQ(free_run.status, 0) << free_run.out;
  const nlohmann::json unlimited = nlohmann::json::parse(free_run.out);
  EXPECT_TRUE(unlimited["gpu_fuel"]["budget"].is_null());
  const std::uint64_t used = unlimited["gpu_fuel"]["used"];
  ASSERT_GT(used, 1000u);
  struct Case {
    std::uint64_t budget;
    int status;
    const char* outcome;
    bool module_ok;  // what the module returned
  };
  // One below the total: only the handle's destruction, after the last metered launch, passes
  // the budget, so every launch succeeded and so did the module.
  for (const Case& k : {Case{used, 0, "success", true}, Case{used - 1, 87, "out_of_fuel", true},
                        Case{1000, 87, "out_of_fuel", false}, Case{0, 87, "out_of_fuel", false}}) {
    SCOPED_TRACE("--gpu-fuel " + std::to_string(k.budget));
    const ToolRun run = run_module(track, "", "", " --gpu-fuel " + std::to_string(k.budget));
    EXPECT_EQ(run.status, k.status) << run.out;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["outcome"], k.outcome);
    EXPECT_EQ(report["gpu_fuel"]["budget"], k.budget);
    EXPECT_EQ(report["result"]["ok"], k.module_ok) << run.out;
    if (!k.module_ok) {
      EXPECT_NE(report["result"]["error"].get<std::string>().find("ZEV_ERROR_OUT_OF_FUEL"),
                std::string::npos);
    }
    if (k.status == 0) {
      EXPECT_EQ(report["gpu_fuel"]["used"], used);
      EXPECT_EQ(report["average_distance"], unlimited["average_distance"]);
      continue;
    }
    EXPECT_GT(report["gpu_fuel"]["used"].get<std::uint64_t>(), k.budget);
    EXPECT_NE(report["error"].get<std::string>().find(
                  "ran out of GPU fuel: it used " + report["gpu_fuel"]["used"].dump() +
                  " against its GPU budget of " + std::to_string(k.budget) + ", which was spent"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(read_file(path("report.txt")), kCleanReport);
  }
}

// A host-code budget that runs out while device work of the module may still be going (products
// on the math library's threads, kernels on the stream's): the process ends with 87 at once, and
// the report gives the budget and the fuel at exit, rather than the libraries' teardown crashing
// or waiting under that work.
TEST_F(ExactSearch, RunningOutOfFuelMidSolveEndsWith87AndTheBudget) {
  // The time limit only keeps a hang from stalling the suite; it is generous because the cross
  // build runs every run under an instruction-set emulator. The instance is a fifth of the
  // default's queries (a twenty-fifth of its products) cut into forty products, so that budgets
  // run out between and during many of them, at a cost the cross build's ten runs can afford on
  // a machine of two cores.
  const auto run_with = [](std::int64_t budget) {
    return shell(std::string(ZEV_HOST) + " run --json --timeout 180 --module " +
                 EXACT_SEARCH_MODULE + " --track num_queries=200 --hyperparameters " +
                 quoted(R"({"query_block_size": 50, "database_block_size": 2000})") +
                 " --fuel " + std::to_string(budget));
  };
  const ToolRun whole = run_with(1000000000);
  ASSERT_EQ(whole.status, 0) << whole.out;
  const std::int64_t needed = nlohmann::json::parse(whole.out)["fuel"]["used"];
  // Budgets spent while the first products are being made, several times (where the device work
  // stands when the process ends varies from run to run), and later in the solve.
  for (const std::int64_t budget : {needed / 5, needed / 5, needed / 4, needed / 4, needed / 4,
                                    needed / 3, needed / 3, needed / 2, needed * 9 / 10}) {
    SCOPED_TRACE("--fuel " + std::to_string(budget));
    const ToolRun run = run_with(budget);
    EXPECT_EQ(run.status, 87) << run.out;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["outcome"], "out_of_fuel");
    EXPECT_EQ(report["fuel"]["budget"], budget);
    const std::int64_t remaining = report["counters"]["__fuel_remaining"];
    EXPECT_LT(remaining, 0);
    EXPECT_EQ(report["fuel"]["used"], budget - remaining);
    EXPECT_NE(report["error"].get<std::string>().find("its budget of " + std::to_string(budget) +
                                                      " was spent (exit status 87)"),
              std::string::npos);
  }
}

TEST_F(ExactSearch, BadHyperparametersAreErrorsThatNameThem) {
  struct Case {
    const char* hyperparameters;
    const char* error;
  };
  for (const Case& k : {
           Case{R"({"query_block_size": 0})",
                "hyperparameter 'query_block_size' must be an integer from 1 to 2147483647, not 0"},
           Case{R"({"database_block_size": -3})", "'database_block_size' must be an integer"},
           Case{R"({"query_block_size": 2147483648})", "not 2147483648"},
           Case{R"({"query_block_size": 1.5})", "not 1.5"},
           Case{R"({"database_block_size": "big"})", "not \"big\""},
           Case{R"({"query_block_size": 65536, "database_block_size": 65536})",
                "query_block_size x database_block_size must be at most 2147483647"},
           Case{R"({"block": 4})", "unknown hyperparameter 'block' (known: query_block_size"},
           Case{"[]", "Panic occurred calling solve_challenge"},
       }) {
    const ToolRun run = run_module("num_queries=4", k.hyperparameters);
    EXPECT_EQ(run.status, 2) << k.hyperparameters << ": " << run.out;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_NE(report["result"]["error"].get<std::string>().find(k.error), std::string::npos)
        << k.hyperparameters << ": " << run.out;
    EXPECT_EQ(report["solution"]["saved"], false);
    EXPECT_EQ(read_file(path("report.txt")), kCleanReport) << k.hyperparameters;
  }
}

// A failing device call at each step of the solve: the error names the step and the device's
// error, no solution is saved and nothing is left on the device. Generation makes 7 buffers and
// launches 2 kernels before the module runs; the module's first buffer is the products.
TEST_F(ExactSearch, DeviceFaultsBecomeErrorsAndLeaveNothingBehind) {
  struct Case {
    const char* faults;
    const char* error;
  };
  for (const Case& k : {
           Case{"cuMemAllocAsync@8=2",
                "allocating the products: DriverError(CUDA_ERROR_OUT_OF_MEMORY"},
           Case{"cuMemAllocAsync@10=2", "allocating the best scores: DriverError("},
           Case{"cublasCreate_v2@1=3",
                "creating the cuBLAS handle: CublasError(CUBLAS_STATUS_ALLOC_FAILED)"},
           Case{"cublasSgemm_v2@2=14", "cublasSgemm_v2: CublasError(CUBLAS_STATUS_INTERNAL_ERROR)"},
           Case{"cuLaunchKernel@3=CUDA_ERROR_LAUNCH_FAILED",
                "exact_search_norms: DriverError(CUDA_ERROR_LAUNCH_FAILED"},
           Case{"cuLaunchKernel@5=CUDA_ERROR_LAUNCH_FAILED",
                "exact_search_argmin: DriverError(CUDA_ERROR_LAUNCH_FAILED"},
           Case{"cuModuleGetFunction@4=500",
                "exact_search_argmin: DriverError(CUDA_ERROR_NOT_FOUND"},
       }) {
    const ToolRun run = run_module("num_queries=10", R"({"database_block_size": 500})",
                                   std::string("ZEV_EMULATOR_FAULTS=") + k.faults);
    EXPECT_EQ(run.status, 2) << k.faults << ": " << run.out;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_NE(report["result"]["error"].get<std::string>().find(k.error), std::string::npos)
        << k.faults << ": " << run.out;
    EXPECT_EQ(report["solution"]["saved"], false) << k.faults;
    EXPECT_EQ(read_file(path("report.txt")), kCleanReport) << k.faults;
  }
}

// Device memory beyond the instance is the blocks' working set, whatever the instance: with room
// for the instance and the working set of small blocks the solve succeeds; blocks as large as the
// instance do not fit in the same device.
TEST_F(ExactSearch, DeviceMemoryStaysWithinTheInstanceAndTheBlocks) {
  const std::uint64_t instance = 20000ull * 1000 + 200ull * 1000;  // 200 queries: db + queries
  const std::uint64_t working_set = 4ull * 50 * 2000 + 4ull * 2000 + 12ull * 50;
  const std::string capacity =
      "ZEV_EMULATOR_CAPACITY=" + std::to_string(instance + working_set + (256 << 10));
  const ToolRun small = run_module(
      "num_queries=200", R"({"query_block_size": 50, "database_block_size": 2000})", capacity);
  EXPECT_EQ(small.status, 0) << small.out;
  const ToolRun large = run_module("num_queries=200", "", capacity);
  EXPECT_EQ(large.status, 2) << large.out;
  EXPECT_NE(large.out.find("allocating the products: DriverError(CUDA_ERROR_OUT_OF_MEMORY"),
            std::string::npos)
      << large.out;
}

std::set<std::string> exported_names(const std::string& library) {
  const ToolRun nm = shell(std::string(NM) + " -D --defined-only " + library);
  EXPECT_EQ(nm.status, 0) << library;
  std::set<std::string> names;
  std::istringstream lines(nm.out);
  std::string address, kind, name;
  while (lines >> address >> kind >> name) names.insert(name);
  return names;
}

TEST(ExactSearchModule, ExportsWhatTheRetiredModuleExportsAndPrintsItsHelp) {
  const std::set<std::string> names = exported_names(EXACT_SEARCH_MODULE);
  EXPECT_EQ(names, exported_names(RETIRED_MODULE));
  EXPECT_TRUE(names.count("entry_point") && names.count("__vorlin_fuel_used"));
  const ToolRun help = shell(std::string(ZEV_HOST) + " help --module " + EXACT_SEARCH_MODULE);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("exact_search: exact nearest neighbours", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("query_block_size"), std::string::npos) << help.out;
}

}  // namespace
