/*
 * Wraps the emulator's test entries, checks fixture tests for leftovers and runs named scenarios
 * in child processes. Emulator entries are looked up by name in the driver library the loader
 * opened, and a missing entry or refused setting throws. The fixture clears the fault plan on both
 * sides of a test and reads the emulator's live counts only after dropping its context. For a
 * scenario, the parent starts this program again with a flag and the name; the child's
 * scenario_main finds that name in the map filled by register_scenario, while the parent drains a
 * pipe and then collects the exit status.
 */
#include "safe_support.hpp"

#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "driver/sys.hpp"
#include "lib.hpp"
#include "self_exec.hpp"

extern char** environ;

namespace vorlin::testing {
namespace {

template <class F>
F* emu_entry(const char* name) {
  void* symbol = dlsym(driver::sys::culib().handle, name);
  if (symbol == nullptr) throw std::runtime_error(std::string("emulator lacks ") + name);
  return reinterpret_cast<F*>(symbol);
}

// Built on first use, so register_scenario works during static initialisation of other files
// whatever their order; never deleted, so nothing depends on destruction order at exit.
std::map<std::string, Scenario>& scenarios() {
  static auto* all = new std::map<std::string, Scenario>;
  return *all;
}

constexpr const char* kScenarioFlag = "--safe-scenario";

}  // namespace

ZevEmuStats Emu::stats() {
  ZevEmuStats out{};
  if (emu_entry<zevEmuStatsFn>("zevEmuStats")(&out) != 0) throw std::runtime_error("zevEmuStats");
  return out;
}

std::uint64_t Emu::calls(const char* entry) {
  return emu_entry<zevEmuCallCountFn>("zevEmuCallCount")(entry);
}

void Emu::faults(const std::string& plan) { configure("ZEV_EMULATOR_FAULTS", plan.c_str()); }

void Emu::configure(const char* name, const char* value) {
  if (emu_entry<zevEmuConfigureFn>("zevEmuConfigure")(name, value) != 0) {
    throw std::runtime_error(std::string("emulator refused ") + name + "=" + value);
  }
}

void Emu::reset_counts() { emu_entry<zevEmuResetCountsFn>("zevEmuResetCounts")(); }

const char* device_module_path() { return ZEV_DEVICE_MODULE_PATH; }
const char* plain_module_path() { return VORLIN_PLAIN_MODULE_PATH; }

std::uint64_t read_global(const safe::CudaModule& module, const char* name) {
  CUdeviceptr ptr = 0;
  std::size_t bytes = 0;
  take(driver::result::check(
      driver::sys::cuModuleGetGlobal_v2(&ptr, &bytes, module.module_handle(), name)));
  std::uint64_t value = 0;
  take(driver::result::check(driver::sys::cuMemcpyDtoH_v2(&value, ptr, sizeof value)));
  return value;
}

void write_global(const safe::CudaModule& module, const char* name, std::uint64_t value) {
  CUdeviceptr ptr = 0;
  std::size_t bytes = 0;
  take(driver::result::check(
      driver::sys::cuModuleGetGlobal_v2(&ptr, &bytes, module.module_handle(), name)));
  take(driver::result::check(driver::sys::cuMemcpyHtoD_v2(ptr, &value, sizeof value)));
}

void DeviceTest::SetUp() {
  // Cleared first so that a leftover plan cannot make the context creation fail.
  Emu::faults("");
  ctx = take(safe::CudaContext::create(0));
}

void DeviceTest::TearDown() {
  // Remembered so that the emulator's report is added only when the checks below are what failed
  // the test.
  const bool failed_before = HasFailure();
  Emu::faults("");
  RTSigFuel::take_fuel_used();
  // Empty when SetUp threw before making a context; the emulator counts are still checked.
  if (ctx) {
    (void)ctx->check_err();
    EXPECT_TRUE(ctx->bind_to_thread().ok());  // a test may have made another context current
    // Releases are queued on their streams; they count as live until the device reaches them.
    EXPECT_EQ(driver::sys::cuCtxSynchronize(), CUDA_SUCCESS);
    EXPECT_EQ(ctx->device_memory_used(), 0u);
  }
  // Must come before the stats are read, because a context still held would show up in them.
  ctx.reset();
  const ZevEmuStats s = Emu::stats();
  EXPECT_EQ(s.live_buffers, 0u);
  EXPECT_EQ(s.live_bytes, 0u);
  EXPECT_EQ(s.live_events, 0u);
  EXPECT_EQ(s.live_streams, 0u);
  EXPECT_EQ(s.live_modules, 0u);
  EXPECT_EQ(s.invalid_frees, 0u);
  EXPECT_EQ(s.double_frees, 0u);
  EXPECT_EQ(s.retained_contexts, 0u);
  // The last release resets the primary context: anything still in it was left behind.
  EXPECT_EQ(s.reclaimed, 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), 0u);
  if (HasFailure() && !failed_before) {
    char report[4096];
    emu_entry<zevEmuLeakReportFn>("zevEmuLeakReport")(report, sizeof report);
    ADD_FAILURE() << "emulator report:\n" << report;
  }
}

// The result is always true, so the call can initialise a static variable; a repeated name
// replaces the earlier scenario.
bool register_scenario(const std::string& name, Scenario scenario) {
  scenarios()[name] = std::move(scenario);
  return true;
}

ChildOutcome run_scenario(const std::string& name, const std::vector<std::string>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  // Pointers are taken only after env_text has its final size, since growing it could move the
  // strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string flag = kScenarioFlag;
  std::string scenario = name;
  std::vector<std::string> command = vorlin::testing::self_command();
  command.push_back(flag);
  command.push_back(scenario);
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before the read loop, which otherwise would never see end of
  // file.
  close(fds[1]);
  ChildOutcome outcome;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) outcome.output.append(buffer, n);
  close(fds[0]);
  if (spawned != 0) throw std::runtime_error("posix_spawn");
  int status = 0;
  // Waiting before draining the pipe could deadlock with a child blocked on a full one.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  return outcome;
}

int scenario_main(int argc, char** argv) {
  // Here -1 means this is no child run; 2 and 3 below mark an unknown name and an exception.
  if (argc < 3 || std::strcmp(argv[1], kScenarioFlag) != 0) return -1;
  const auto it = scenarios().find(argv[2]);
  if (it == scenarios().end()) {
    std::fprintf(stderr, "no scenario %s\n", argv[2]);
    return 2;
  }
  try {
    return it->second();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scenario failed: %s\n", e.what());
    return 3;
  }
}

}  // namespace vorlin::testing
