// Devices and contexts, memory with and without pools, capacity, the checker, and the fault plan.
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "emu_test.hpp"

namespace {

using namespace emu_test;

// With one device configured, ordinal 1 is the smallest invalid one, so the out-of-range checks
// use it.
TEST_F(Emu, DevicesAndPrimaryContexts) {
  int count = 0;
  ASSERT_CU(cuDeviceGetCount(&count));
  EXPECT_EQ(count, 1);
  CUdevice dev = -1;
  ASSERT_CU(cuDeviceGet(&dev, 0));
  EXPECT_EQ(dev, 0);
  EXPECT_EQ(cuDeviceGet(&dev, 1), CUDA_ERROR_INVALID_DEVICE);
  int value = 0;
  EXPECT_EQ(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 1),
            CUDA_ERROR_INVALID_DEVICE);
  // The device is valid here, so the error can only come from the attribute: 0 names none, the
  // enumeration starts at 1.
  EXPECT_EQ(cuDeviceGetAttribute(&value, static_cast<CUdevice_attribute>(0), 0),
            CUDA_ERROR_INVALID_VALUE);
  ASSERT_CU(cuDeviceGetAttribute(&value, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 0));
  EXPECT_EQ(value, 1024);
  // Eight bytes leave room for seven characters and the terminator, so "zev emulated GPU 0" comes
  // back as "zev emu".
  char name[8];
  ASSERT_CU(cuDeviceGetName(name, sizeof name, 0));
  EXPECT_STREQ(name, "zev emu");  // cut to the buffer, NUL-terminated
  CUuuid a, b;
  ASSERT_CU(cuDeviceGetUuid(&a, 0));
  ASSERT_CU(cuDeviceGetUuid(&b, 0));
  // A UUID may contain zero bytes; the explicit length of 16 keeps the comparison from stopping at
  // the first one.
  EXPECT_EQ(std::string(a.bytes, 16), std::string(b.bytes, 16));

  // The primary context is one handle, retained and released by count.
  CUcontext again = nullptr, current = nullptr;
  // This is a second retain on top of the fixture's. The statistic stays at 1 because it counts
  // contexts that are retained, not retains. The release below takes the count from 2 to 1, so the
  // context is not reset and stays current.
  ASSERT_CU(cuDevicePrimaryCtxRetain(&again, 0));
  EXPECT_EQ(again, ctx_);
  EXPECT_EQ(stats().retained_contexts, 1u);
  ASSERT_CU(cuDevicePrimaryCtxRelease_v2(0));
  ASSERT_CU(cuCtxGetCurrent(&current));
  EXPECT_EQ(current, ctx_);
  EXPECT_EQ(cuCtxSetCurrent(reinterpret_cast<CUcontext>(0x40)), CUDA_ERROR_INVALID_CONTEXT);
  // 4 asks for blocking synchronisation. 3 is 1 and 2 together, two scheduling policies at once,
  // and is refused. 0 puts the default back.
  ASSERT_CU(cuCtxSetFlags(4));
  EXPECT_EQ(cuCtxSetFlags(3), CUDA_ERROR_INVALID_VALUE);
  ASSERT_CU(cuCtxSetFlags(0));
}

// Without a current context, calls that need one fail; calls on explicit handles do not.
TEST_F(Emu, CallsThatNeedACurrentContext) {
  // Made while a context is still current, since creation needs one. The handle then carries its
  // own context, which is why the last two calls work without a current one.
  CUstream stream;
  ASSERT_CU(cuStreamCreate(&stream, kNonBlocking));
  ASSERT_CU(cuCtxSetCurrent(nullptr));
  CUdeviceptr p;
  CUevent e;
  EXPECT_EQ(cuMemAlloc_v2(&p, 16), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuMemAllocAsync(&p, 16, nullptr), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuEventCreate(&e, 0), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_INVALID_CONTEXT);
  // A null stream means the default stream of the current context, so unlike an explicit handle it
  // cannot be resolved here.
  EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_CU(cuStreamSynchronize(stream));
  EXPECT_CU(cuStreamDestroy_v2(stream));
}

TEST_F(Emu, MemoryWithAndWithoutPools) {
  for (const bool pools : {true, false}) {
    SCOPED_TRACE(pools ? "pools" : "no pools");
    // The setting takes effect at run time: the attribute and the allocation calls below must both
    // follow it in each pass.
    ASSERT_EQ(zevEmuConfigure("ZEV_EMULATOR_MEMORY_POOLS", pools ? "1" : "0"), 0);
    int attribute = -1;
    ASSERT_CU(cuDeviceGetAttribute(&attribute, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 0));
    EXPECT_EQ(attribute, pools ? 1 : 0);
    CUstream stream;
    ASSERT_CU(cuStreamCreate(&stream, kNonBlocking));
    CUdeviceptr p = 0;
    if (pools) {
      ASSERT_CU(cuMemAllocAsync(&p, 1000, stream));
    } else {
      // Only the stream-ordered allocation depends on pools. The buffer from cuMemAlloc_v2 goes
      // through the same fills, copies and queued free as the pooled one.
      EXPECT_EQ(cuMemAllocAsync(&p, 1000, stream), CUDA_ERROR_NOT_SUPPORTED);
      ASSERT_CU(cuMemAlloc_v2(&p, 1000));
    }
    EXPECT_EQ(p % 256, 0u);
    // The count grows by the 1000 bytes asked for, not by a size rounded up to the 256-byte
    // alignment checked above.
    EXPECT_EQ(stats().live_bytes, before_.live_bytes + 1000);
    const std::vector<unsigned char> bytes(1000, 0x5c);
    ASSERT_CU(cuMemsetD8Async(p, 0, 1000, stream));
    // Twenty bytes at offset 10 cover indices 10 to 29; the bytes on both sides must keep the zero
    // of the fill queued before.
    ASSERT_CU(cuMemcpyHtoDAsync_v2(p + 10, bytes.data(), 20, stream));
    // Starts as 1, a value neither the fill nor the copy writes, so a byte that was never copied
    // back shows up.
    std::vector<unsigned char> back(40, 1);
    ASSERT_CU(cuMemcpyDtoHAsync_v2(back.data(), p, 40, stream));
    // No synchronisation is needed before reading: an asynchronous copy into pageable host memory
    // returns only once the copy is complete.
    for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], i >= 10 && i < 30 ? 0x5c : 0) << i;
    // Out of range, or after the free was queued: refused.
    EXPECT_EQ(cuMemsetD8Async(p + 990, 0, 11, stream), CUDA_ERROR_INVALID_VALUE);
    // From this call on the buffer counts as gone for new work, so the fill after it is refused at
    // once, whether or not the stream has reached the free.
    ASSERT_CU(cuMemFreeAsync(p, stream));
    EXPECT_EQ(cuMemsetD8Async(p, 0, 1, stream), CUDA_ERROR_INVALID_VALUE);
    // The free is queued work, so the stream is drained before the byte count is compared.
    ASSERT_CU(cuStreamSynchronize(stream));
    EXPECT_EQ(stats().live_bytes, before_.live_bytes);
    EXPECT_CU(cuStreamDestroy_v2(stream));
  }
}

TEST_F(Emu, CapacityEndsInOutOfMemory) {
  ASSERT_EQ(zevEmuConfigure("ZEV_EMULATOR_CAPACITY", "1M"), 0);
  size_t total = 0, free = 0;
  ASSERT_CU(cuMemGetInfo_v2(&free, &total));
  EXPECT_EQ(total, 1u << 20);
  CUdeviceptr a = 0, b = 0;
  // Leaves exactly 16 bytes. A request for 17 then fails by one byte and one for 16 fits, which
  // holds only while capacity is charged by requested size without rounding.
  ASSERT_CU(cuMemAlloc_v2(&a, (1u << 20) - 16));
  EXPECT_EQ(cuMemAllocAsync(&b, 17, nullptr), CUDA_ERROR_OUT_OF_MEMORY);
  ASSERT_CU(cuMemAllocAsync(&b, 16, nullptr));  // exactly full
  EXPECT_EQ(cuMemAlloc_v2(&b, 1), CUDA_ERROR_OUT_OF_MEMORY);
  // A size of zero is an invalid argument even when the device is full; it is not reported as lack
  // of memory.
  EXPECT_EQ(cuMemAlloc_v2(&b, 0), CUDA_ERROR_INVALID_VALUE);
  // b must still hold the 16-byte buffer: the two failed allocations since then were given &b and
  // may not have written to it.
  ASSERT_CU(cuMemFreeAsync(b, nullptr));
  ASSERT_CU(cuMemFree_v2(a));
  // Taking the whole capacity in one piece works only if both buffers, the one freed through the
  // queue included, have been given back.
  ASSERT_CU(cuMemAlloc_v2(&a, 1u << 20));
  ASSERT_CU(cuMemFree_v2(a));
}

TEST_F(Emu, InvalidAndDoubleFreesAreRefusedAndRecorded) {
  CUdeviceptr p = 0;
  ASSERT_CU(cuMemAlloc_v2(&p, 64));
  // A pointer into the middle of a live buffer counts as an invalid free, not a double one, and
  // leaves the buffer alive for the next call.
  EXPECT_EQ(cuMemFree_v2(p + 8), CUDA_ERROR_INVALID_VALUE);
  ASSERT_CU(cuMemFreeAsync(p, nullptr));
  EXPECT_EQ(cuMemFreeAsync(p, nullptr), CUDA_ERROR_INVALID_VALUE);  // queued already
  ASSERT_CU(cuCtxSynchronize());
  EXPECT_EQ(cuMemFree_v2(p), CUDA_ERROR_INVALID_VALUE);  // released already
  const ZevEmuStats after = stats();
  // Counters are compared with the fixture's snapshot, so only what this test adds matters: one
  // invalid free, and two double frees, one while the first free was queued and one after it had
  // run.
  EXPECT_EQ(after.invalid_frees, before_.invalid_frees + 1);
  EXPECT_EQ(after.double_frees, before_.double_frees + 2);
  const std::string text = report();
  EXPECT_NE(text.find("invalid free of"), std::string::npos) << text;
  EXPECT_NE(text.find("double free of"), std::string::npos) << text;
  EXPECT_NE(text.find("by cuMemFreeAsync"), std::string::npos) << text;
}

TEST(FaultPlan, Syntax) {
  struct Case {
    const char* plan;
    bool valid;
  };
  // A rule reads entry@calls=status, with rules separated by commas and blanks allowed around
  // them. Calls are n, n-m, n+ or *, counted from 1, so 0 and the descending 3-2 are refused. The
  // status is a number or an error's name, but not success, since a rule has to make a call fail.
  // An empty plan is valid; an empty rule between two commas is not.
  for (const Case& c : {Case{"", true}, Case{"cuMemAlloc_v2@2=2", true},
                        Case{" cuMemAlloc_v2@2=2 , cuLaunchKernel@1=719 ", true},
                        Case{"cuInit@1-3=CUDA_ERROR_UNKNOWN", true}, Case{"cuInit@4+=999", true},
                        Case{"cuInit@*=1", true}, Case{"cuInit@0=1", false},
                        Case{"cuInit@3-2=1", false}, Case{"cuInit@1=0", false},
                        Case{"cuInit@1=CUDA_SUCCESS", false}, Case{"cuInit@1=NOPE", false},
                        Case{"cuInit=1", false}, Case{"@1=1", false}, Case{"cu Init@1=1", false},
                        Case{"cuInit@1=1,,cuInit@2=1", false}, Case{"cuInit@x=1", false}}) {
    EXPECT_EQ(zevEmuConfigure("ZEV_EMULATOR_FAULTS", c.plan), c.valid ? 0 : -1) << c.plan;
  }
  EXPECT_EQ(zevEmuConfigure("ZEV_EMULATOR_UNKNOWN", "1"), -1);
  EXPECT_EQ(zevEmuConfigure("ZEV_EMULATOR_CAPACITY", "12X"), -1);
  // Clears the plan, which applies to the whole process; a rule such as cuInit@*=1 would otherwise
  // fail calls in later tests.
  EXPECT_EQ(zevEmuConfigure("ZEV_EMULATOR_FAULTS", ""), 0);
}

// Rules fail the chosen calls of an entry, counted from when the plan was set; a failed call
// does nothing; every call is counted.
TEST_F(Emu, FaultPlanFailsTheChosenCalls) {
  struct Case {
    const char* plan;
    std::vector<CUresult> results;
  };
  const CUresult ok = CUDA_SUCCESS, oom = CUDA_ERROR_OUT_OF_MEMORY;
  // Where several rules match a call, the first one wins: in the fourth plan call 1 matches both
  // and gets 719, launch failed, while calls 2 to 4 get 2, out of memory. The last plan names
  // another entry, so the allocations are untouched.
  for (const Case& c : {Case{"cuMemAlloc_v2@2=2", {ok, oom, ok, ok}},
                        Case{"cuMemAlloc_v2@2-3=CUDA_ERROR_OUT_OF_MEMORY", {ok, oom, oom, ok}},
                        Case{"cuMemAlloc_v2@3+=2", {ok, ok, oom, oom}},
                        Case{"cuMemAlloc_v2@1=719,cuMemAlloc_v2@*=2",
                             {CUDA_ERROR_LAUNCH_FAILED, oom, oom, oom}},
                        Case{"cuMemFree_v2@1=2", {ok, ok, ok, ok}}}) {
    SCOPED_TRACE(c.plan);
    zevEmuResetCounts();
    ASSERT_EQ(zevEmuConfigure("ZEV_EMULATOR_FAULTS", c.plan), 0);
    std::vector<CUresult> results;
    std::vector<CUdeviceptr> made;
    for (size_t i = 0; i < c.results.size(); ++i) {
      CUdeviceptr p = 0;
      results.push_back(cuMemAlloc_v2(&p, 32));
      // Only successful calls yield a buffer to free; the live count below must match them
      // exactly, so a failed call has allocated nothing.
      if (results.back() == CUDA_SUCCESS) made.push_back(p);
    }
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(stats().live_buffers, before_.live_buffers + made.size());
    EXPECT_EQ(zevEmuCallCount("cuMemAlloc_v2"), c.results.size());
    // The plan must go before the buffers do: the last one fails the first cuMemFree_v2, which
    // would leak a buffer and fail the check below.
    ASSERT_EQ(zevEmuConfigure("ZEV_EMULATOR_FAULTS", ""), 0);
    for (CUdeviceptr p : made) EXPECT_CU(cuMemFree_v2(p));
  }
  // The counts were reset at the start of each plan, so an entry not called since reads 0, and so
  // does a name that is no entry.
  EXPECT_EQ(zevEmuCallCount("cuModuleGetFunction"), 0u);
  EXPECT_EQ(zevEmuCallCount("noSuchEntry"), 0u);
}

// ----- settings from the environment and the report at exit, in child processes -----

std::string run_probe(const std::string& env, const std::string& args) {
  // The command goes through the shell, so env may hold quoted values and options of the env tool.
  // Standard error is merged in, so messages on either stream reach the caller.
  const std::string command = "env " + env + " " + EMULATOR_PROBE_COMMAND + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  char buffer[512];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) {
    // How the process ended is appended as a last line, so one string comparison covers output and
    // exit status. If the pipe cannot be opened the result is empty.
    const int status = pclose(pipe);
    out += WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) + "\n"
                             : "signal " + std::to_string(WTERMSIG(status)) + "\n";
  }
  return out;
}

TEST(Environment, SettingsAreReadAtFirstUse) {
  // Each probe is a fresh process because settings are read once. 3 is the not-initialised error,
  // which the probe gets before cuInit.
  EXPECT_EQ(run_probe("ZEV_EMULATOR_DEVICES=3 ZEV_EMULATOR_MEMORY_POOLS=0 ZEV_EMULATOR_CAPACITY=4096",
                      "config"),
            "before init 3\ninit 0\ndevices 3\npools 0\ncapacity 4096\nexit 0\n");
  // Without devices cuInit itself answers 100, no device, and the probe prints nothing further.
  EXPECT_EQ(run_probe("ZEV_EMULATOR_DEVICES=0", "config"), "before init 3\ninit 100\nexit 0\n");
  // The defaults are one device, pools on, and 17179869184 bytes, which is 16 GiB.
  EXPECT_EQ(run_probe("", "config"),
            "before init 3\ninit 0\ndevices 1\npools 1\ncapacity 17179869184\nexit 0\n");
  const std::string bad = run_probe("ZEV_EMULATOR_FAULTS=cuInit@0=1", "config");
  EXPECT_NE(bad.find("ZEV_EMULATOR_FAULTS=\"cuInit@0=1\" is not valid"), std::string::npos) << bad;
  EXPECT_EQ(bad.find("exit 0"), std::string::npos) << bad;
}

// CUDA_VISIBLE_DEVICES picks and orders the devices a process sees, as the driver reads it: a
// device keeps its name and UUID under whichever ordinal it gets.
TEST(Environment, VisibleDevicesPickAndOrderTheDevices) {
  // Builds the expected output from device numbers in visible order. For {3, 1}, ordinal 0 shows
  // GPU 3 with uuid ..03 and ordinal 1 shows GPU 1 with uuid ..01. The leading 0 suits
  // single-digit numbers only.
  auto seen = [](std::initializer_list<int> devices) {
    std::string text = "init 0\n";
    int ordinal = 0;
    for (int d : devices) {
      text += std::to_string(ordinal++) + ": zev emulated GPU " + std::to_string(d) + ", uuid ..0" +
              std::to_string(d) + "\n";
    }
    return text + "exit 0\n";
  };
  const std::string none = "init 100\nexit 0\n";
  const struct {
    const char* list;  // nullptr: unset
    std::string seen;
  } cases[] = {
      {nullptr, seen({0, 1, 2, 3})},
      {"2", seen({2})},
      {"3,1", seen({3, 1})},
      {" 1 , 0", seen({1, 0})},
      // The list ends at an entry that names no device, or one named before.
      {"1,4,0", seen({1})},
      {"1,x,0", seen({1})},
      {"1,1,0", seen({1})},
      {"", none},
      {"4", none},
      {"-1", none},
      // UUIDs, whole or a leading part that names one device only.
      {"GPU-7a65762d-656d-756c-6174-6f7200000002", seen({2})},
      {"GPU-7a65762d-656d-756c-6174-6f7200000003,0", seen({3, 0})},
      {"GPU-7a65762d-656d-756c-6174-6f720000000", none},
      {"GPU-ffffffff", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(unset)");
    // The quotes keep the shell from splitting a list with blanks in it. An unset variable is
    // removed with -u, as this process may have one to inherit; it shows all devices, whereas an
    // empty list shows none.
    const std::string env = c.list ? std::string("CUDA_VISIBLE_DEVICES='") + c.list + "'"
                                   : std::string("-u CUDA_VISIBLE_DEVICES");
    // Four devices make 0 to 3 the valid numbers. The shortened UUID in the cases fits all four
    // and so picks none.
    EXPECT_EQ(run_probe(env + " ZEV_EMULATOR_DEVICES=4", "visible"), c.seen);
  }
}

TEST(Environment, FaultPlanFromTheEnvironment) {
  EXPECT_EQ(run_probe("ZEV_EMULATOR_FAULTS=cuInit@1=999", "config"),
            "before init 3\ninit 999\nexit 0\n");
}

TEST(Environment, ReportAtExitListsWhatIsLeft) {
  // A name of this process's own: suites of other builds may run beside this one.
  const std::string path =
      ::testing::TempDir() + "emulator_report." + std::to_string(getpid()) + ".txt";
  // Removes a leftover from an earlier process with the same id, so the text read below comes from
  // this probe.
  std::remove(path.c_str());
  // Leaks are only reported; they do not change the exit status.
  EXPECT_EQ(run_probe("ZEV_EMULATOR_REPORT=" + path, "leak"), "exit 0\n");
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const std::string report = text.str();
  for (const char* line : {"leaked buffer 0x", " of 48 bytes on device 0 (cuMemAllocAsync)",
                           "leaked event 0x", "leaked stream 0x", "(non-blocking)",
                           "leaked module 0x", "retained primary context of device 0",
                           "summary: 1 buffers (48 bytes), 1 events, 1 streams, 1 modules, 1 "
                           "retained contexts, 0 invalid frees, 0 double frees"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
  }
  // Written to the same path as before: the exact match below also shows that a report replaces
  // the old file instead of being appended.
  EXPECT_EQ(run_probe("ZEV_EMULATOR_REPORT=" + path, "clean"), "exit 0\n");
  std::ifstream clean(path);
  std::stringstream clean_text;
  clean_text << clean.rdbuf();
  EXPECT_EQ(clean_text.str(),
            "zev emulator report\nsummary: 0 buffers (0 bytes), 0 events, 0 streams, 0 modules, 0 "
            "retained contexts, 0 invalid frees, 0 double frees\n");
  std::remove(path.c_str());
}

// A kernel fault is reported by the next synchronisation, and by every one after it.
// The threads of a block share the host thread's floating-point modes, and what they set ends
// with the block (one emulator thread, so that both launches run on it).
TEST(Environment, RoundingModeSetInABlockEndsWithIt) {
  if (std::string(ZEV_DEVICE_MODULE_PATH).empty()) GTEST_SKIP() << "no device module in this build";
  // 1 / 3 as a float: 0x3eaaaaab rounded to nearest, 0x3eaaaaaa rounded down.
  const unsigned nearest_bits = 0x3eaaaaab, down_bits = 0x3eaaaaaa;
  char expected[64];
  std::snprintf(expected, sizeof expected, "block %08x agree\nafter %08x\nexit 0\n", down_bits,
                nearest_bits);
  // Both launches divide 1 by 3. If the rounding mode set in the first leaked out of its block,
  // the second would also end in aa instead of ab.
  EXPECT_EQ(run_probe("ZEV_EMULATOR_THREADS=1", "modes"), expected);
}

TEST(Environment, KernelFaultIsStickyForTheContext) {
  if (std::string(ZEV_DEVICE_MODULE_PATH).empty()) GTEST_SKIP() << "device-module not built";
  // The launch returns 0 because the kernel's failure is not known yet. The first synchronisation
  // reports it as 719, launch failed, and the second must repeat it rather than clear it.
  EXPECT_EQ(run_probe("", "trap"), "launch 0\nsync 719\nsync again 719\nexit 0\n");
  // The report on standard error says which thread of which block failed, and how.
  EXPECT_THAT(run_probe("ZEV_EMULATOR_REPORT=-", "trap"),
              ::testing::ContainsRegex("kernel trap_kernel failed in block \\([0-9]+, 0, 0\\), "
                                       "thread \\(0, 0, 0\\): kernel trap\n"));
}

}  // namespace
