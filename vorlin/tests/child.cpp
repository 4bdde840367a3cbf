/*
 * Starts the test binary again as a child process and collects what it prints. run_child passes
 * the flag and the actions as arguments and sends both output streams into one pipe; in the new
 * process child_main sees the flag and hands the actions to perform one after another. Results
 * come back as tagged lines, which tagged picks out, and an exit status. The order of actions
 * matters, since they share one process and its state.
 */
#include "child.hpp"

#include <dlfcn.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "cublas/sys.hpp"
#include "cublaslt/sys.hpp"
#include "curand/sys.hpp"
#include "driver/result.hpp"
#include "driver/sys.hpp"
#include "lib.hpp"
#include "nvrtc/sys.hpp"
#include "runtime/sys.hpp"
#include "self_exec.hpp"
#include "zev/panic.hpp"

extern char** environ;

namespace vorlin::testing {
namespace {

constexpr std::string_view kChildFlag = "--vorlin-child";

std::string loaded_path(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "?";
  return map->l_name;
}

// Views the entry table as an array of pointers and counts the non-null ones, leaving out the last
// slot: with 5 slots, i runs from 0 to 3. Lib must be trivially copyable and a whole number of
// pointers in size, or the copy would not fit slots.
template <class Lib>
std::size_t resolved_entries(const Lib& lib) {
  void* slots[sizeof(Lib) / sizeof(void*)];
  std::memcpy(slots, &lib, sizeof lib);
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < sizeof(Lib) / sizeof(void*); ++i) count += slots[i] != nullptr;
  return count;
}

// LOADED <path of the opened file> <number of resolved entries>, or PANIC <message>.
template <class Culib>
void load(Culib culib) {
  // A panic becomes an output line, so the actions after this one still run.
  try {
    const auto& lib = culib();
    std::printf("LOADED %s %zu\n", loaded_path(lib.handle).c_str(), resolved_entries(lib));
  } catch (const zev::Panic& panic) {
    std::printf("PANIC %s\n", panic.what());
  }
}

void counters(const char* tag) {
  std::printf("%s %llu %llu\n", tag, static_cast<unsigned long long>(RTSigFuel::fuel_used()),
              static_cast<unsigned long long>(RTSigFuel::runtime_signature()));
}

// One action of a child; every action prints what it observed.
void perform(std::string_view action) {
  using driver::result::DriverError;
  if (action == "load:driver") return load(driver::sys::culib);
  if (action == "load:runtime") return load(runtime::sys::culib);
  if (action == "load:nvrtc") return load(nvrtc::sys::culib);
  if (action == "load:cublas") return load(cublas::sys::culib);
  if (action == "load:cublaslt") return load(cublaslt::sys::culib);
  if (action == "load:curand") return load(curand::sys::culib);
  if (action.starts_with("remove:")) {
    std::filesystem::remove(std::string(action.substr(7)));
    return;
  }
  if (action == "fuel-text") {
    const DriverError error(driver::result::ZEV_ERROR_OUT_OF_FUEL);
    std::printf("TEXT %s\n", error.to_string().c_str());
    std::printf("NAME %s\n", error.error_name().value());
    std::printf("DESC %s\n", error.error_string().value());
    return;
  }
  if (action == "cuInit") {
    const CUresult status = driver::sys::cuInit(0);
    std::printf("STATUS %d %s\n", static_cast<int>(status),
                status == CUDA_SUCCESS ? "" : DriverError(status).to_string().c_str());
    return;
  }
  if (action == "sgemm") {
    // Printed on both sides of the call, also after a panic, so that the parent can compare the
    // counters. The sizes fit a 2x4 by 4x3 product, though handle and data are null.
    counters("BEFORE");
    try {
      const cublasStatus_t status =
          cublas::sys::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr,
                                      2, nullptr, 4, nullptr, nullptr, 2);
      std::printf("STATUS %d\n", static_cast<int>(status));
    } catch (const zev::Panic& panic) {
      std::printf("PANIC %s\n", panic.what());
    }
    counters("AFTER");
    return;
  }
  std::printf("UNKNOWN_ACTION %.*s\n", static_cast<int>(action.size()), action.data());
}

}  // namespace

int child_main(int argc, char** argv) {
  if (argc < 2 || kChildFlag != argv[1]) return -1;
  // Without buffering, lines already printed survive a crash in a later action, and standard
  // output keeps its order with standard error in the shared pipe.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  for (int i = 2; i < argc; ++i) perform(argv[i]);
  return 0;
}

ChildResult run_child(const std::vector<std::string>& actions, const std::string& library_path) {
  std::vector<std::string> args = vorlin::testing::self_command();
  args.emplace_back(kChildFlag);
  args.insert(args.end(), actions.begin(), actions.end());
  std::vector<char*> argv;
  // The pointers are taken once args is complete, as adding a string could move the others.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    // The inherited setting is dropped, so that the new one is the only entry of that name.
    if (!std::string_view(*e).starts_with("LD_LIBRARY_PATH=")) env_storage.emplace_back(*e);
  }
  env_storage.push_back("LD_LIBRARY_PATH=" + library_path);
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  posix_spawn_file_actions_t file_actions;
  posix_spawn_file_actions_init(&file_actions);
  posix_spawn_file_actions_adddup2(&file_actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&file_actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&file_actions, fds[0]);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &file_actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&file_actions);
  // The parent's write end must be closed before reading: while it is open, read would never
  // report the end.
  close(fds[1]);
  if (spawned == 0) {
    char buf[4096];
    // Reading to the end before waitpid keeps a child with much output from blocking on a full
    // pipe.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) result.output.append(buf, n);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  }
  close(fds[0]);
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
  return result;
}

std::vector<std::string> tagged(const ChildResult& result, const std::string& tag) {
  std::vector<std::string> found;
  for (const std::string& line : result.lines) {
    // The space keeps a tag from matching a longer one: LOAD does not pick up a LOADED line.
    if (line.starts_with(tag + " ")) found.push_back(line.substr(tag.size() + 1));
  }
  return found;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorlin-test-XXXXXX").string();
  // mkdtemp writes the chosen name into pattern in place. On failure path_ stays empty, and the
  // destructor then removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace vorlin::testing
