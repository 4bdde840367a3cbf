// The host side: the checked heap's checks and the command-line tool's reports and statuses.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "zev/heap.hpp"
#include "zev/host/checked_heap.hpp"
#include "zev/host/device_module.hpp"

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

struct ToolRun {
  int status;
  std::string out;
};

// Runs the tool; its standard error is kept with standard output unless `with_stderr` is false.
ToolRun run_host(const std::string& args, bool with_stderr = true) {
  std::string cmd = std::string(ZEV_HOST) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null");
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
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

TEST(HostTool, ReportsTheResultAndEveryCounter) {
  ToolRun r = run_host("run --fuel 100000000 --hyperparameters '{\"k\": 1}'");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("result: error: This algorithm is no longer compatible."),
            std::string::npos);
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
  EXPECT_NE(r.out.find("ran out of fuel (exit status 87)"), std::string::npos) << r.out;
}

TEST(HostTool, HelpPrintsTheModulesHelp) {
  ToolRun r = run_host("help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No help information available.\n");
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
  ToolRun empty = run_host("run --track num_queries=0");
  EXPECT_EQ(empty.status, 1) << empty.out;
  EXPECT_TRUE(contains(empty.out, "generation failed: DriverError(CUDA_ERROR_INVALID_VALUE"))
      << empty.out;
  EXPECT_FALSE(contains(empty.out, "result:")) << empty.out;
}

TEST(HostTool, GenerateReportsSizesAndClustersAndIsDeterministic) {
  struct Case {
    const char* track;
    const char* expected;
  };
  for (const Case& k : {Case{"num_queries=10",
                             "num_clusters: 2\ndatabase_vectors: 250000 floats (1000000 bytes)\n"
                             "query_vectors: 2500 floats (10000 bytes)\n"},
                        Case{"num_queries=100", "database_size: 10000\nnum_clusters: 15\n"}}) {
    ToolRun r = run_host("generate --seed " + kSeedA + " --track " + k.track, false);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, k.expected)) << r.out;
    EXPECT_EQ(run_host("generate --seed " + kSeedA + " --track " + k.track, false).out, r.out);
    ToolRun other = run_host("generate --seed " + kSeedB + " --track " + k.track, false);
    EXPECT_NE(other.out.substr(other.out.find("database:")), r.out.substr(r.out.find("database:")));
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
    return run_host("evaluate --solution " + trimmed(encoded.out) + track, false);
  };
  ToolRun ok = evaluate("5 17 299");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(contains(ok.out, "average distance: ")) << ok.out;
  EXPECT_GT(std::stod(ok.out.substr(ok.out.find(": ") + 2)), 0.0) << ok.out;

  ToolRun short_one = evaluate("5 17");
  EXPECT_EQ(short_one.status, 2);
  EXPECT_EQ(short_one.out, "error: Invalid number of indexes. Expected: 3, Actual: 2\n");
  ToolRun past_end = evaluate("5 17 300");
  EXPECT_EQ(past_end.status, 2);
  EXPECT_EQ(past_end.out, "error: Invalid index in solution\n");
}

TEST(HostTool, RefusesBadInputWithAMessage) {
  struct Case {
    const char* args;
    const char* message;
  };
  for (const Case& k :
       {Case{"generate --seed 12", "invalid seed '12': expected 64 hexadecimal"},
        Case{"generate --track seed=3", "unknown key 'seed'"},
        Case{"evaluate --solution abc", "invalid solution: "},
        Case{"run --device-module /nonexistent", "cannot load the device module"}}) {
    ToolRun r = run_host(k.args);
    EXPECT_EQ(r.status, 1) << k.args << ": " << r.out;
    EXPECT_TRUE(contains(r.out, k.message)) << k.args << ": " << r.out;
  }
}

}  // namespace
