// The host side: the checked heap's checks and the command-line tool's reports and statuses.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>

#include "zev/heap.hpp"
#include "zev/host/checked_heap.hpp"

namespace {

TEST(CheckedHeap, RecordsBlocksAndFailsLoudlyOnAMismatchedRelease) {
  auto before = zev::host::heap_stats();
  void* p = __zev_alloc(48, 16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(zev::host::heap_stats().live_bytes, before.live_bytes + 48);
  p = __zev_realloc(p, 48, 16, 96);
  EXPECT_EQ(zev::host::heap_stats().live_bytes, before.live_bytes + 96);
  EXPECT_DEATH(__zev_dealloc(p, 48, 16), "release of block .* with size 48 and alignment 16, but the block has size 96 and alignment 16");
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

ToolRun run_host(const std::string& args) {
  std::string cmd = std::string(ZEV_HOST) + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(HostTool, ReportsTheResultAndEveryCounter) {
  ToolRun r = run_host("run --fuel 100000000 --hyperparameters '{\"k\": 1}'");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("result: error: This algorithm is no longer compatible."), std::string::npos);
  for (const char* name : {"__fuel_remaining", "__runtime_signature", "__curr_memory_usage",
                           "__total_memory_usage", "__max_memory_usage", "__vorlin_fuel_used",
                           "__vorlin_runtime_signature", "__vorlin_host_memory_used",
                           "__vorlin_device_memory_used"}) {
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

}  // namespace
