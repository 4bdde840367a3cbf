// The host side: the checked heap's checks and the command-line tool's reports and statuses.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool_test_support.hpp"
#include "zev/heap.hpp"
#include "zev/host/checked_heap.hpp"
#include "cublas/safe.hpp"
#include "lib.hpp"
#include "zev/host/child.hpp"
#include "zev/host/device_module.hpp"
#include "zev/host/gpu_fuel.hpp"
#include "zev/host/index_input.hpp"
#include "zev/host/vector_files.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEV_SANITIZED 1
#endif
#endif

namespace {

TEST(CheckedHeap, RecordsBlocksAndFailsLoudlyOnAMismatchedRelease) {
  auto before = zev::host::heap_stats();
  void* p = __zev_alloc(48, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(zev::host::heap_stats().live_bytes, before.live_bytes + 48);
  p = __zev_realloc(p, 48, 16, 96);
  EXPECT_EQ(zev::host::heap_stats().live_bytes, before.live_bytes + 96);
  EXPECT_DEATH(__zev_dealloc(p, 48, 16),
               "release of block .* with size 48 and alignment 16, but the block has size 96 and "
               "alignment 16");
  EXPECT_DEATH(__zev_dealloc(p, 96, 8), "but the block has size 96 and alignment 16");
  EXPECT_DEATH(__zev_realloc(p, 95, 16, 10), "resize of block");
  __zev_dealloc(p, 96, 16);
  EXPECT_DEATH(__zev_dealloc(p, 96, 16), "which is not a live block");
  EXPECT_EQ(zev::host::heap_stats().live_blocks, before.live_blocks);
}

TEST(CheckedHeap, InjectedFailuresReturnNull) {
  zev::host::heap_fail_next(2);
  EXPECT_EQ(__zev_alloc(8, 8), nullptr);
  EXPECT_EQ(__zev_alloc(8, 8), nullptr);
  void* p = __zev_alloc(8, 8);
  EXPECT_NE(p, nullptr);
  __zev_dealloc(p, 8, 8);
}

using zev::test::ScratchDir;
using zev::test::ToolRun;

// Runs the tool; its standard error is kept with standard output unless `with_stderr` is false.
ToolRun run_host(const std::string& args, bool with_stderr = true) {
  return zev::test::shell(std::string(ZEV_HOST) + " " + args, with_stderr);
}

// --- The form of the device module that fits the loaded driver. ---

TEST(DeviceModuleChoice, DriverKindFollowsTheLibraryLoaded) {
  void* emulator = dlopen(ZEV_EMULATOR_DRIVER, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(emulator, nullptr) << dlerror();
  EXPECT_EQ(zev::host::driver_kind(emulator), zev::host::DriverKind::emulator);
  if (std::string(ZEV_VENDOR_LIKE_DRIVER).empty()) GTEST_SKIP() << "no vendor-like driver built";
  void* vendor = dlopen(ZEV_VENDOR_LIKE_DRIVER, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(vendor, nullptr) << dlerror();
  EXPECT_EQ(zev::host::driver_kind(vendor), zev::host::DriverKind::vendor);
  dlclose(vendor);
}

TEST(DeviceModuleChoice, UserPathFirstThenTheFormOfTheDriver) {
  using zev::host::DriverKind;
  struct Case {
    DriverKind driver;
    const char* gpu;
    const char* user;
    const char* expected;  // nullptr: refused
  };
  for (const Case& c : {Case{DriverKind::emulator, "m.fatbin", "", "m.so"},
                        Case{DriverKind::emulator, "", "", "m.so"},
                        Case{DriverKind::vendor, "m.fatbin", "", "m.fatbin"},
                        Case{DriverKind::vendor, "m.fatbin", "mine.cubin", "mine.cubin"},
                        Case{DriverKind::emulator, "m.fatbin", "mine.so", "mine.so"},
                        Case{DriverKind::vendor, "", "mine.cubin", "mine.cubin"},
                        Case{DriverKind::vendor, "", "", nullptr}}) {
    const zev::host::DeviceModuleForms forms{"m.so", c.gpu};
    if (c.expected == nullptr) {
      EXPECT_THROW(zev::host::choose_device_module(c.driver, forms, c.user), std::runtime_error);
    } else {
      EXPECT_EQ(zev::host::choose_device_module(c.driver, forms, c.user), c.expected);
    }
  }
}

// The host's judgement of GPU fuel: the fuel the metering steps took on the stream it handed
// out, plus what was charged after the last metered launch, against the limit it set; the
// device module's own limit (lifted here, as device code could) does not enter into it.
TEST(GpuFuel, TheHostJudgesFromItsOwnAccount) {
  namespace safe = vorlin::driver::safe;
  auto ctx = safe::CudaContext::create(0);
  ASSERT_TRUE(ctx.ok()) << ctx.error().to_string();
  auto module = ctx.value()->load_module(safe::Ptx::from_file(ZEV_EMULATOR_DEVICE_MODULE));
  ASSERT_TRUE(module.ok()) << module.error().to_string();
  const auto sgemm_64 = [] {  // refused (no handle), charged 5 x 64^3 all the same
    (void)vorlin::cublas::sys::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 64, 64, 64,
                                              nullptr, nullptr, 64, nullptr, 64, nullptr, nullptr,
                                              64);
  };
  const auto launch = [&](const zev::host::GpuFuel& gpu) {
    auto stream = gpu.stream()->fork();  // a fork is checked and counted the same way
    EXPECT_TRUE(stream.ok());
    auto out = stream.value()->alloc<unsigned>(1);
    auto writer = module.value()->load_function("slow_writer");
    const unsigned n = 1, first = 0, delay = 0;
    return stream.value()->launch_builder(writer.value()).arg(out.value()).arg(n).arg(first)
        .arg(delay).launch({}, {}, 0);
  };
  struct Case {
    const char* what;
    std::optional<std::uint64_t> limit;
    bool launch_after;
    std::uint64_t used, leftover;
    bool out_of_fuel;
  };
  for (const Case& c : {Case{"limit 1000, one metered product", 1000, true, 1310720, 0, true},
                        Case{"limit 1000, the product after the last launch", 1000, false,
                             1310720, 1310720, true},
                        Case{"unlimited", std::nullopt, true, 1310720, 0, false},
                        Case{"limit equal to the product", 1310720, true, 1310720, 0, false}}) {
    SCOPED_TRACE(c.what);
    (void)vorlin::RTSigFuel::take_fuel_used();
    zev::host::GpuFuel gpu(module.value(), c.limit);
    sgemm_64();
    if (c.launch_after) {
      const auto result = launch(gpu);
      EXPECT_EQ(result.ok(), !c.out_of_fuel);
    }
    const auto verdict = gpu.judge(vorlin::RTSigFuel::fuel_used());
    EXPECT_EQ(verdict.used, c.used);
    EXPECT_EQ(verdict.leftover, c.leftover);
    EXPECT_EQ(verdict.limit, c.limit);
    EXPECT_EQ(verdict.out_of_fuel, c.out_of_fuel);
  }
  EXPECT_THROW(zev::host::GpuFuel(nullptr, 5), std::invalid_argument);
}

TEST(HostTool, ReportsTheResultAndEveryCounter) {
  ToolRun r = run_host("run --fuel 100000000 --hyperparameters '{\"k\": 1}'");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("error: This algorithm is no longer compatible."), std::string::npos);
  for (const char* name :
       {"__fuel_remaining", "__runtime_signature", "__curr_memory_usage", "__total_memory_usage",
        "__max_memory_usage", "__vorlin_fuel_used", "__vorlin_runtime_signature",
        "__vorlin_host_memory_used", "__vorlin_device_memory_used"}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
  }
  ToolRun j = run_host("run --fuel 100000000 --json --hyperparameters '[]'");
  EXPECT_NE(j.out.find("\"error\": \"Panic occurred calling solve_challenge\""), std::string::npos)
      << j.out;
}

TEST(HostTool, PassesOnTheOutOfFuelStatusAndExplainsIt) {
  ToolRun r = run_host("run --fuel 5");
  EXPECT_EQ(r.status, 87);
  EXPECT_NE(r.out.find("\nRuntime signature: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ran out of fuel: its budget of 5 was spent (exit status 87)"),
            std::string::npos)
      << r.out;
}

// A budget equal to what the run uses leaves 0 and the run ends as with a large one: nothing
// metered runs after the call (at thread or process exit) to take it below 0. One unit less
// ends the run with one out-of-fuel line.
TEST(HostTool, ABudgetEqualToTheFuelUsedEndsTheRunNormally) {
  const std::string args = " --track num_queries=1";
  ToolRun big = run_host("run --fuel 100000000" + args);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(big.out, m, std::regex("__fuel_remaining:? +(\\d+)"))) << big.out;
  const long used = 100000000 - std::stol(m[1]);
  ASSERT_GT(used, 0);
  ToolRun exact = run_host("run --fuel " + std::to_string(used) + args);
  EXPECT_EQ(exact.status, big.status) << exact.out;
  EXPECT_EQ(exact.out.find("Runtime signature"), std::string::npos) << exact.out;
  EXPECT_TRUE(std::regex_search(exact.out, std::regex("__fuel_remaining:? +0\n"))) << exact.out;
  ToolRun short_by_one = run_host("run --fuel " + std::to_string(used - 1) + args);
  EXPECT_EQ(short_by_one.status, 87) << short_by_one.out;
  const std::string line = "\nRuntime signature: ";
  const std::size_t first = short_by_one.out.find(line);
  EXPECT_NE(first, std::string::npos) << short_by_one.out;
  EXPECT_EQ(short_by_one.out.find(line, first + 1), std::string::npos) << short_by_one.out;
}

TEST(HostTool, AuditFindsNothingInTheProjectsModule) {
  ToolRun r = run_host(std::string("audit ") + ZEV_MODULE);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(": clean ("), std::string::npos) << r.out;
  EXPECT_EQ(run_host("audit /nonexistent/module.so").status, 2);
}

TEST(HostTool, HelpPrintsTheModulesHelp) {
  ToolRun r = run_host("help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No help information available.\n");
  // The tool's own usage is --help, and the help command says so.
  ToolRun usage = run_host("--help", false);
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find("this tool's own usage is zev-host --help"), std::string::npos)
      << usage.out;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

const std::string kSeedA(64, 'a');
const std::string kSeedB = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(HostTool, RunGeneratesTheInstanceFirstAndReportsAFailedGeneration) {
  ToolRun r = run_host("run --fuel 100000000 --seed " + kSeedB + " --track num_queries=3");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_TRUE(contains(r.out, "generating an instance (num_queries=3)")) << r.out;
  // A track without queries has no instance: refused as the options are read.
  ToolRun empty = run_host("run --track num_queries=0");
  EXPECT_EQ(empty.status, 1) << empty.out;
  EXPECT_TRUE(contains(empty.out, "num_queries must be at least 1")) << empty.out;
  EXPECT_FALSE(contains(empty.out, "generating")) << empty.out;
}

TEST(HostTool, GenerateReportsSizesAndClustersAndIsDeterministic) {
  struct Case {
    const char* track;
    const char* expected;
  };
  for (const Case& k : {Case{"num_queries=10",
                             "num_clusters: 2\ndatabase_vectors:\n  floats:  250000\n"
                             "  bytes:   1000000\n"},
                        Case{"num_queries=100", "database_size: 10000\nnum_clusters: 15\n"}}) {
    ToolRun r = run_host("generate --seed " + kSeedA + " --track " + k.track, false);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, k.expected)) << r.out;
    EXPECT_EQ(run_host("generate --seed " + kSeedA + " --track " + k.track, false).out, r.out);
    ToolRun other = run_host("generate --seed " + kSeedB + " --track " + k.track, false);
    EXPECT_NE(other.out.substr(other.out.find("database_vectors:")),
              r.out.substr(r.out.find("database_vectors:")));
  }
  // On the emulator the tool takes the CPU form of the device module.
  ToolRun chosen = run_host("generate --track num_queries=1");
  EXPECT_TRUE(contains(chosen.out, std::string("device module ") + ZEV_EMULATOR_DEVICE_MODULE +
                                       " (the form for the emulator)"))
      << chosen.out;
  ToolRun j = run_host("generate --json --track num_queries=1", false);
  EXPECT_TRUE(contains(j.out, "\"num_clusters\": 1")) << j.out;
  EXPECT_TRUE(contains(j.out, "\"floats\": 25000")) << j.out;
}

TEST(HostTool, EvaluatePrintsTheAverageOrTheError) {
  const std::string track = " --seed " + kSeedB + " --track num_queries=3";
  auto evaluate = [&](const std::string& indexes) {
    ToolRun encoded = run_host("encode-solution " + indexes, false);
    EXPECT_EQ(encoded.status, 0) << encoded.out;
    return run_host("evaluate --json --solution " + trimmed(encoded.out) + track, false);
  };
  ToolRun ok = evaluate("5 17 299");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_GT(nlohmann::json::parse(ok.out)["result"]["average_distance"].get<double>(), 0.0)
      << ok.out;

  // An invalid solution is status 2, apart from a failure of the device (status 1).
  for (const auto& [indexes, error] :
       {std::pair{"5 17", "Invalid number of indexes. Expected: 3, Actual: 2"},
        std::pair{"5 17 300", "Invalid index in solution"}}) {
    ToolRun refused = evaluate(indexes);
    EXPECT_EQ(refused.status, 2) << refused.out;
    const nlohmann::json report = nlohmann::json::parse(refused.out);
    EXPECT_EQ(report["outcome"], "invalid_solution");
    EXPECT_EQ(report["result"]["error"], error);
  }
}

TEST(HostTool, RefusesBadInputWithAMessage) {
  struct Case {
    const char* args;
    const char* message;
  };
  for (const Case& k :
       {Case{"generate --seed 12ab",
             "invalid seed '12ab': expected a decimal number from 0 to 18446744073709551615 or 64 "
             "hexadecimal"},
        Case{"generate --track seed=3", "unknown key 'seed'"},
        Case{"evaluate --solution abc", "invalid solution: "},
        Case{"run --device-module /nonexistent", "cannot load the device module"}}) {
    ToolRun r = run_host(k.args);
    EXPECT_EQ(r.status, 1) << k.args << ": " << r.out;
    EXPECT_TRUE(contains(r.out, k.message)) << k.args << ": " << r.out;
  }
}

// Little-endian bytes of 32-bit values (the vector files' dimensions and entries).
std::string le32(std::initializer_list<std::int32_t> values) {
  std::string out;
  for (std::int32_t v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}
std::string le_floats(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) out.append(reinterpret_cast<const char*>(&v), sizeof v);
  return out;
}

using VectorFiles = ScratchDir;

TEST_F(VectorFiles, FvecsWrittenInPiecesReadsBackAsOneSet) {
  std::vector<float> values(3 * 7);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.25f * static_cast<float>(i) - 2.0f;
  {
    zev::host::FvecsWriter writer(path("v.fvecs"), 3);
    writer.write(std::span<const float>(values).first(3));
    writer.write(std::span<const float>(values).subspan(3, 12));
    writer.write(std::span<const float>(values).subspan(15));
    EXPECT_FALSE(std::filesystem::exists(path("v.fvecs")));  // complete or absent
    writer.finish();
    EXPECT_EQ(writer.vectors_written(), 7u);
  }
  EXPECT_EQ(std::filesystem::file_size(path("v.fvecs")), 7u * (4 + 3 * 4));
  const zev::host::VectorSet set = zev::host::read_fvecs(path("v.fvecs"));
  EXPECT_EQ(set.dims, 3u);
  EXPECT_EQ(set.count, 7u);
  EXPECT_EQ(set.floats, values);
  // The format as other tools read it: dimension, then the floats, vector after vector.
  std::ifstream in(path("v.fvecs"), std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  EXPECT_EQ(head, le32({3}) + le_floats({-2.0f, -1.75f, -1.5f}));
}

TEST_F(VectorFiles, AWriterLeftUnfinishedLeavesNoFile) {
  {
    zev::host::FvecsWriter writer(path("v.fvecs"), 2);
    const float v[2] = {1, 2};
    writer.write(v);
  }
  EXPECT_FALSE(std::filesystem::exists(path("v.fvecs")));
  EXPECT_FALSE(std::filesystem::exists(path("v.fvecs.partial")));
}

TEST_F(VectorFiles, MalformedFilesAreRefusedNamingTheVector) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ivecs;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"short-dims.fvecs", le32({2}) + le_floats({1, 2}) + "\x02\x00", false,
       "the file ends inside the dimension of vector 1"},
      {"short-vector.fvecs", le32({2}) + le_floats({1}), false, "the file ends inside vector 0"},
      {"zero-dims.fvecs", le32({0}), false, "vector 0 has dimension 0 (at least 1 expected)"},
      {"negative-dims.fvecs", le32({-4}), false, "vector 0 has dimension -4"},
      {"mixed.fvecs", le32({1}) + le_floats({1}) + le32({2}) + le_floats({1, 2}), false,
       "vector 1 has dimension 2, vector 0 has 1"},
      {"negative.ivecs", le32({1, 5, 2, -3, 4}), true,
       "vector 1 starts with -3, not an index (negative)"},
      {"empty-vector.ivecs", le32({1, 5, 0}), true, "vector 1 has dimension 0"},
      {"short.ivecs", le32({3, 1, 2}), true, "the file ends inside vector 0"},
      // Headers that claim more than the file holds are refused before anything is allocated for
      // them (2^31 - 1 entries would be 8 GB).
      {"lying.ivecs", le32({0x7fffffff, 1}), true, "the file ends inside vector 0"},
      {"lying.fvecs", le32({0x7fffffff}) + le_floats({1}), false, "the file ends inside vector 0"},
      {"lying-later.fvecs", le32({1}) + le_floats({1}) + le32({0x7fffffff}), false,
       "vector 1 has dimension 2147483647, vector 0 has 1"},
      {"lying-later.ivecs", le32({1, 4}) + le32({0x7fffffff, 1}), true,
       "the file ends inside vector 1"},
  };
  for (const Case& k : cases) {
    const std::string file = write(k.name, k.bytes);
    try {
      if (k.ivecs)
        zev::host::read_ivecs_top1(file);
      else
        zev::host::read_fvecs(file);
      ADD_FAILURE() << k.name << " was accepted";
    } catch (const zev::host::FileError& e) {
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos)
          << k.name << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(zev::host::read_fvecs(path("missing.fvecs")), zev::host::FileError);
  EXPECT_EQ(zev::host::read_ivecs_top1(write("top.ivecs", le32({2, 7, 1, 1, 0, 3, 9, 8, 7}))),
            (std::vector<std::uint64_t>{7, 0, 9}));
}

// The same lying headers under a memory limit of 1 GB: refused, not allocated (the sanitizers
// reserve far more address space than that, so the limit is set in plain builds only).
TEST_F(VectorFiles, LyingHeadersAreRefusedUnderAMemoryLimit) {
#if defined(ZEV_SANITIZED) || defined(ZEV_PROGRAM_RUNNER)
  GTEST_SKIP() << "an address-space limit needs a plain native build";
#else
  const std::string ivecs = write("lying.ivecs", le32({0x7fffffff, 1}));
  const std::string fvecs = write("lying.fvecs", le32({0x7fffffff}) + le_floats({1}));
  const zev::host::ChildOutcome outcome = zev::host::run_in_child([&] {
    const rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
    int refused = 0;
    try {
      zev::host::read_ivecs_top1(ivecs);
    } catch (const zev::host::FileError&) {
      ++refused;
    }
    try {
      zev::host::read_fvecs(fvecs);
    } catch (const zev::host::FileError&) {
      ++refused;
    }
    return refused;
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 2);
#endif
}

TEST(IndexInput, OnlyDecimalNumbersInRangeAreIndexes) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  for (const Case& k :
       {Case{"0", 0}, Case{"42", 42}, Case{"007", 7},
        Case{"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        Case{"18446744073709551616", {}}, Case{"-1", {}}, Case{"+1", {}}, Case{"1.5", {}},
        Case{"1e3", {}}, Case{"0x10", {}}, Case{"", {}}, Case{" 1", {}}, Case{"12a", {}}}) {
    EXPECT_EQ(zev::host::parse_index(k.text), k.value) << "'" << k.text << "'";
  }
}

TEST(IndexInput, LinesAndArgumentsNameWhatTheyRefuse) {
  std::istringstream good("3\n 4 \r\n\t5\n");
  EXPECT_EQ(zev::host::read_index_lines(good, "in"), (std::vector<std::uint64_t>{3, 4, 5}));
  std::istringstream no_final_newline("8\n9");
  EXPECT_EQ(zev::host::read_index_lines(no_final_newline, "in"),
            (std::vector<std::uint64_t>{8, 9}));
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& k : {Case{"1\n2\nx\n", "in line 3: 'x' is not an index"},
                        Case{"1\n\n2\n", "in line 2: '' is not an index"},
                        Case{"-1\n",
                             "in line 1: '-1' is not an index (a decimal number from 0 to "
                             "18446744073709551615)"},
                        Case{"1 2\n", "in line 1: '1 2' is not an index"}}) {
    std::istringstream in(k.text);
    try {
      zev::host::read_index_lines(in, "in");
      ADD_FAILURE() << k.text << " was accepted";
    } catch (const zev::host::IndexInputError& e) {
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << e.what();
    }
  }
  const std::vector<std::string> args = {"5", "6", "-1"};
  try {
    zev::host::parse_index_arguments(args);
    ADD_FAILURE() << "-1 was accepted";
  } catch (const zev::host::IndexInputError& e) {
    EXPECT_NE(std::string(e.what()).find("argument 3: '-1' is not an index"), std::string::npos)
        << e.what();
  }
}

using HostToolFiles = ScratchDir;

// Every bad input of generate --out, evaluate's solution files and encode-solution: a message
// that says what is wrong, and status 1.
TEST_F(HostToolFiles, RefusesBadInputWithAMessageAndStatus1) {
  const std::string not_a_dir = write("plain-file", "x");
  const std::string empty = write("empty.txt", "");
  const std::string blank = write("blank.txt", " \n\n");
  const std::string garbage = write("garbage.txt", "not base64 at all\n");
  const std::string lines = write("lines.txt", "1\n2\nthree\n");
  const std::string negative_ivecs = write("answers.ivecs", le32({1, 4, 1, -2}));
  struct Case {
    std::string args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"generate --out " + not_a_dir, "exists and is not a directory"},
      {"generate --out /proc/zev-host-test/instance", "cannot create the directory"},
      {"generate --out ''", "--out needs a value"},
      {"evaluate --solution-file " + path("missing.txt"), "cannot open the file"},
      {"evaluate --solution-file " + dir.string(), "is a directory"},
      {"evaluate --solution-file " + empty, "invalid solution: it is empty"},
      {"evaluate --solution-file - < " + blank,
       "invalid solution: it is empty (--solution-file -)"},
      {"evaluate --solution-file " + garbage, "invalid solution: "},
      {"evaluate --solution-file - < " + garbage, "invalid solution: "},
      {"evaluate --solution abc --solution-file " + garbage, "excludes"},
      {"evaluate", "evaluate needs --solution TEXT or --solution-file PATH"},
      {"encode-solution -1", "argument 1: '-1' is not an index"},
      {"encode-solution 3 18446744073709551616", "argument 2: '18446744073709551616' is not"},
      {"encode-solution 1.0", "argument 1: '1.0' is not an index"},
      {"encode-solution --from " + lines, "lines.txt line 3: 'three' is not an index"},
      {"encode-solution --from - < " + lines, "standard input line 3: 'three'"},
      {"encode-solution --from " + path("missing.txt"), "cannot open the file"},
      {"encode-solution --from " + negative_ivecs, "vector 1 starts with -2"},
      {"encode-solution 4 --from " + lines, "either as arguments or with --from"},
      {"encode-solution --bogus", "--bogus"},
  };
  for (const Case& k : cases) {
    ToolRun r = run_host(k.args);
    EXPECT_EQ(r.status, 1) << k.args << ": " << r.out;
    EXPECT_TRUE(contains(r.out, k.message)) << k.args << ": " << r.out;
    EXPECT_FALSE(contains(r.out, "eNr")) << k.args << ": printed a solution";
  }
}

TEST_F(HostToolFiles, SolutionsComeFromArgumentsFilesIvecsAndStandardInputAlike) {
  const std::string expected = trimmed(run_host("encode-solution 5 17 299", false).out);
  ASSERT_FALSE(expected.empty());
  const std::string lines = write("lines.txt", "5\n17\n299\n");
  const std::string ivecs = write("answers.ivecs", le32({2, 5, 6, 1, 17, 3, 299, 1, 2}));
  for (const std::string& args :
       {"encode-solution --from " + lines, "encode-solution --from - < " + lines,
        "encode-solution --from " + ivecs}) {
    ToolRun r = run_host(args, false);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(trimmed(r.out), expected) << args;
  }
  const std::string track = " --seed " + kSeedB + " --track num_queries=3";
  const std::string direct = run_host("evaluate --solution " + expected + track, false).out;
  ASSERT_TRUE(contains(direct, "average_distance: ")) << direct;
  const std::string file = write("solution.txt", expected + "\n");
  EXPECT_EQ(run_host("evaluate --solution-file " + file + track, false).out, direct);
  EXPECT_EQ(run_host("evaluate --solution-file - " + track + " < " + file, false).out, direct);
}

// The files of generate --out hold the instance that the device holds: the host-side distance of
// a solution over the files matches the device's evaluation of it.
TEST_F(HostToolFiles, GenerateOutWritesTheInstanceAsFvecsAndJson) {
  const std::string out = path("instance");
  ToolRun r =
      run_host("generate --json --seed " + kSeedB + " --track num_queries=30 --out " + out, false);
  ASSERT_EQ(r.status, 0) << r.out;
  const nlohmann::json summary = nlohmann::json::parse(r.out);
  const zev::host::VectorSet db = zev::host::read_fvecs(out + "/database.fvecs");
  const zev::host::VectorSet q = zev::host::read_fvecs(out + "/queries.fvecs");
  EXPECT_EQ(db.dims, 250u);
  EXPECT_EQ(db.count, 3000u);
  EXPECT_EQ(q.dims, 250u);
  EXPECT_EQ(q.count, 30u);
  EXPECT_EQ(db.floats[0], summary["database_vectors"]["summary"]["first"][0].get<float>());
  EXPECT_EQ(*std::max_element(db.floats.begin(), db.floats.end()),
            summary["database_vectors"]["summary"]["max"].get<double>());

  std::ifstream json_file(out + "/instance.json");
  const nlohmann::json instance = nlohmann::json::parse(json_file);
  EXPECT_EQ(instance["seed"], kSeedB);
  EXPECT_EQ(instance["track"], "num_queries=30");
  EXPECT_EQ(instance["num_queries"], 30);
  EXPECT_EQ(instance["database_size"], 3000);
  EXPECT_EQ(instance["vector_dims"], 250);
  EXPECT_EQ(instance["num_clusters"], summary["num_clusters"]);
  EXPECT_FALSE(std::filesystem::exists(out + "/database.fvecs.partial"));

  // Query i paired with database vector 7 i + 3: the mean distance over the files, against the
  // device's evaluation of the same solution.
  std::string indexes;
  double total = 0;
  for (std::uint32_t i = 0; i < 30; ++i) {
    const std::uint64_t index = 7 * i + 3;
    indexes += " " + std::to_string(index);
    double squares = 0;
    for (std::uint32_t d = 0; d < 250; ++d) {
      const double diff = q.floats[i * 250 + d] - db.floats[index * 250 + d];
      squares += diff * diff;
    }
    total += std::sqrt(squares);
  }
  const std::string solution = trimmed(run_host("encode-solution" + indexes, false).out);
  ToolRun judged = run_host(
      "evaluate --json --seed " + kSeedB + " --track num_queries=30 --solution " + solution, false);
  ASSERT_EQ(judged.status, 0) << judged.out;
  const double device = nlohmann::json::parse(judged.out)["result"]["average_distance"];
  EXPECT_NEAR(device, total / 30, 1e-4 * device);
}

// run judges the last solution the module saved, and its status tells a refused one apart.
TEST_F(HostToolFiles, RunJudgesTheLastSavedSolution) {
  struct Case {
    const char* hyperparameters;
    int status;
    const char* outcome;
    const char* result;    // the report's "result", as JSON
    const char* solution;  // fields of its "solution", as JSON
  };
  for (const Case& k : {
           Case{R"({"saves": [[1, 2, 3]]})", 0, "success", R"({"ok": true})",
                R"({"saved": true, "indexes": 3, "save_calls": 1})"},
           Case{R"({"saves": [[1, 2]]})", 3, "solution_refused", R"({"ok": true})",
                R"({"error": "Invalid number of indexes. Expected: 3, Actual: 2"})"},
           Case{R"({"saves": [[1, 2, 300]]})", 3, "solution_refused", R"({"ok": true})",
                R"({"error": "Invalid index in solution"})"},
           Case{R"({"saves": [[1, 2, 300], [4, 5, 6]]})", 0, "success", R"({"ok": true})",
                R"({"save_calls": 2, "indexes": 3})"},
           Case{R"({"saves": [[1, 2, 3]], "fail": true})", 2, "module_error",
                R"({"ok": false, "error": "told to fail"})", R"({"saved": true})"},
           Case{"{}", 0, "success", R"({"ok": true})", R"({"saved": false})"},
       }) {
    ToolRun r = run_host(std::string("run --json --fuel 100000000 --seed ") + kSeedB +
                             " --track num_queries=3 --module " + SAVING_MODULE +
                             " --hyperparameters '" + k.hyperparameters + "'",
                         false);
    EXPECT_EQ(r.status, k.status) << k.hyperparameters << ": " << r.out;
    const nlohmann::json report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["outcome"], k.outcome) << r.out;
    EXPECT_EQ(report["result"], nlohmann::json::parse(k.result)) << r.out;
    const nlohmann::json expected = nlohmann::json::parse(k.solution);
    for (const auto& [key, value] : expected.items()) {
      EXPECT_EQ(report["solution"][key], value) << key << ": " << r.out;
    }
    // A saved solution is judged: its average distance or the evaluation's refusal.
    if (report["solution"]["saved"] == true) {
      EXPECT_NE(report["solution"].contains("average_distance"), report["solution"].contains("error"))
          << r.out;
    }
  }
  const std::string sol = path("solution.txt");
  ToolRun saved =
      run_host(std::string("run --fuel 100000000 --track num_queries=3 --module ") + SAVING_MODULE +
                   " --solution-out " + sol + " --hyperparameters '{\"saves\": [[4, 5, 6]]}'",
               false);
  EXPECT_EQ(saved.status, 0) << saved.out;
  EXPECT_EQ(trimmed(run_host("encode-solution 4 5 6", false).out) + "\n", [&] {
    std::ifstream in(sol);
    std::stringstream t;
    t << in.rdbuf();
    return t.str();
  }());
  ToolRun unwritable =
      run_host(std::string("run --fuel 100000000 --track num_queries=3 --module ") + SAVING_MODULE +
               " --solution-out " + path("no/such/dir/s.txt") +
               " --hyperparameters '{\"saves\": [[4, 5, 6]]}'");
  EXPECT_EQ(unwritable.status, 1) << unwritable.out;
  EXPECT_TRUE(contains(unwritable.out, "zev-host: --solution-out: cannot create")) << unwritable.out;
  EXPECT_TRUE(contains(unwritable.out, "average_distance: ")) << unwritable.out;
}

// The tool's children end through exit, so the emulator's report is written (and lists nothing
// left over: every command releases what it made).
TEST_F(HostToolFiles, TheEmulatorReportIsWrittenForEveryCommand) {
  for (const char* command : {"generate --track num_queries=2", "run --track num_queries=2",
                              "evaluate --track num_queries=1 --solution eNpjZEAFAAAgAAI="}) {
    const std::string report = path("report.txt");
    std::filesystem::remove(report);
    const std::string cmd =
        "ZEV_EMULATOR_REPORT=" + report + " " + ZEV_HOST + " " + command + " >/dev/null 2>&1";
    ASSERT_NE(std::system(cmd.c_str()), -1);
    std::ifstream file(report);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(),
              "zev emulator report\nsummary: 0 buffers (0 bytes), 0 events, 0 streams, 0 "
              "modules, 0 retained contexts, 0 invalid frees, 0 double frees\n")
        << command;
  }
}

#ifdef ZEV_EMULATOR_LIB_DIR
TEST(HostTool, WithoutADriverSaysSoAndHowToUseTheEmulator) {
  const auto [status, out] =
      zev::test::shell(std::string("env -u LD_LIBRARY_PATH ") + ZEV_HOST + " run", true);
  if (!contains(out, "Unable to dynamically load")) GTEST_SKIP() << "a driver is installed here";
  EXPECT_EQ(status, 1) << out;
  // The device layer's own text first, unchanged, then the advice.
  EXPECT_TRUE(contains(out, "zev-host: Unable to dynamically load the \"cuda\" shared library"))
      << out;
  EXPECT_TRUE(contains(out, "no NVIDIA driver was found")) << out;
  EXPECT_TRUE(contains(out, "LD_LIBRARY_PATH=" ZEV_EMULATOR_LIB_DIR " zev-host")) << out;
}
#endif

// Files the tool writes: a planted link or a device node in the way is refused and left as it is
// (and what a link points at is not touched); a second writer into one folder is refused.
TEST_F(HostToolFiles, PlantedLinksAndDevicesAreNeverWrittenThrough) {
  const std::string outside = write("outside.txt", "precious\n");
  const std::string link = path("sol-link.txt");
  std::filesystem::create_symlink(outside, link);
  const std::string run = std::string("run --fuel 100000000 --track num_queries=3 --module ") +
                          SAVING_MODULE + " --hyperparameters '{\"saves\": [[4, 5, 6]]}' --solution-out ";
  const std::string folder = path("instance");
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(outside, folder + "/database.fvecs");
  struct Case {
    std::string args;
    const char* message;
  };
  for (const Case& k : {Case{run + link, "is not a regular file (a symbolic link)"},
                        Case{run + "/dev/null", "is not a regular file (a device or special file)"},
                        Case{"generate --track num_queries=1 --out " + folder,
                             "database.fvecs: exists and is not a regular file"}}) {
    ToolRun r = run_host(k.args);
    EXPECT_EQ(r.status, 1) << k.args << ": " << r.out;
    EXPECT_TRUE(contains(r.out, k.message)) << k.args << ": " << r.out;
  }
  EXPECT_EQ(std::filesystem::symlink_status(link).type(), std::filesystem::file_type::symlink);
  struct stat null_device {};
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  EXPECT_TRUE(S_ISCHR(null_device.st_mode));
  std::ifstream in(outside);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "precious\n");
  // Nothing left behind beside the folder's own files.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(contains(entry.path().filename().string(), "partial")) << entry.path();
  }
}

// One writer at a time into a folder; and a set is whole or lacks instance.json, the mark of a
// complete set: a rewrite cut short leaves no instance.json beside new vectors.
TEST_F(HostToolFiles, AnInstanceFolderHoldsOneWholeSetOrAMarkedIncompleteOne) {
  const std::string folder = path("instance");
  ASSERT_EQ(run_host("generate --track num_queries=2 --seed " + kSeedA + " --out " + folder).status, 0);
  {
    const int lock = ::open((folder + "/.zev-host.lock").c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    ToolRun second = run_host("generate --track num_queries=2 --seed " + kSeedB + " --out " + folder);
    EXPECT_EQ(second.status, 1) << second.out;
    EXPECT_TRUE(contains(second.out, "another zev-host is writing an instance into this directory"))
        << second.out;
    ::close(lock);
  }
  std::ifstream old_json(folder + "/instance.json");
  EXPECT_EQ(nlohmann::json::parse(old_json)["seed"], kSeedA);
#ifndef ZEV_PROGRAM_RUNNER
  // A rewrite of a larger set, ended by its time limit while it writes.
  ToolRun cut = run_host("generate --track num_queries=3000 --seed " + kSeedB + " --timeout 0.2 --out " + folder);
  if (cut.status == 124) {
    // Ended during generation: the old set, whole; during the writing: no instance.json.
    if (std::filesystem::exists(folder + "/instance.json")) {
      std::ifstream json(folder + "/instance.json");
      EXPECT_EQ(nlohmann::json::parse(json)["seed"], kSeedA) << cut.out;
      EXPECT_EQ(std::filesystem::file_size(folder + "/database.fvecs"), 200u * 1004u) << cut.out;
      EXPECT_EQ(std::filesystem::file_size(folder + "/queries.fvecs"), 2u * 1004u) << cut.out;
    }
  } else {
    ASSERT_EQ(cut.status, 0) << cut.out;  // finished first: the new set, whole
    std::ifstream new_json(folder + "/instance.json");
    EXPECT_EQ(nlohmann::json::parse(new_json)["seed"], kSeedB);
  }
#endif
}

// Options and standard streams: refused values with a message and status 1 (one JSON document
// with --json, whatever went wrong), a write error on standard output is a failure.
TEST_F(HostToolFiles, OptionsAndStreamsAreCheckedInEveryCommand) {
  struct Case {
    std::string args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"run --fuel 99999999999999999999", "--fuel '99999999999999999999': expected a decimal"},
      {"run --fuel -5", "expected a decimal number from 0 to 9223372036854775807"},
      {"run --fuel ''", "--fuel needs a value"},
      {"rnu", "unknown command 'rnu' (the nearest is 'run'"},
      {"generat", "the nearest is 'generate'"},
      {"run --module no-such-module.so", "cannot load module ./no-such-module.so"},
      {"evaluate --solution-file - < " + dir.string(), "standard input is a directory"},
      {"encode-solution --from - < " + dir.string(), "standard input is a directory"},
      {"run --bogus", "--bogus"},
  };
  for (const Case& k : cases) {
    ToolRun r = run_host(k.args);
    EXPECT_EQ(r.status, 1) << k.args << ": " << r.out;
    EXPECT_TRUE(contains(r.out, k.message)) << k.args << ": " << r.out;
    ToolRun j = run_host(k.args + " --json", false);
    EXPECT_EQ(j.status, 1) << k.args;
    const nlohmann::json report = nlohmann::json::parse(j.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << k.args << ": " << j.out;
    EXPECT_EQ(report["outcome"], "bad_input") << j.out;
    EXPECT_TRUE(contains(report.value("error", ""), k.message)) << j.out;
  }
  ToolRun version = run_host("--version", false);
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("zev-host ")) << version.out;
  for (const std::string& args :
       {std::string("encode-solution 1 2 3"), std::string("generate --track num_queries=1"),
        std::string(
"evaluate --track num_queries=1 --solution eNpjZEAFAAAgAAI="),
        std::string(
"run --json --track num_queries=1 --fuel 100000000")}) {
    ToolRun full = zev::test::shell("{ " + std::string(ZEV_HOST) + " " + args + " > /dev/full; }", true);
    EXPECT_NE(full.status, 0) << args << ": " << full.out;
    EXPECT_TRUE(contains(full.out, "cannot write the report on standard output")) << full.out;
  }
}

}  // namespace
