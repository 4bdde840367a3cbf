// A module for the tool's tests that ends its call the way its hyperparameter "end" says:
//   "return"    returns success
//   "exit"      ends the process with exit(status), status from "status"
//   "burn"      spends fuel until the budget runs out (the metering runtime's own end)
//   "throw"     throws a C++ exception out of entry_point
//   "signal"    raises the signal numbered "signal"
//   "hang"      never returns; with "pid_file", first writes its process id there, and with
//               "grandchild", starts a process that never ends and writes its id instead
//   "thread"    returns with a thread of its own still running
//   "print"     writes "module output" on standard output and returns
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "hyperparameters.hpp"
#include "vector_search/records.hpp"
#include "zev/abi.hpp"

extern "C" pid_t ending_module_fork();  // ending_module_fork.cpp, unmetered

#define ZEV_EXPORT extern "C" __attribute__((visibility("default")))

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"

namespace {
volatile std::uint64_t g_sink = 0;
// A call per step, so that the budget is looked at as the loop goes.
__attribute__((noinline)) void step(std::uint64_t i) { g_sink = g_sink + i; }
}  // namespace

ZEV_EXPORT zev::Result<void> entry_point(const zev::Challenge&, const zev::SaveSolution&,
                                         zev::Hyperparameters hyperparameters,
                                         std::shared_ptr<zev::CudaModule>,
                                         std::shared_ptr<zev::CudaStream>, const zev::HostInfo&) {
  const nlohmann::json parsed = hyperparameters
                                    ? zev::entry::read_hyperparameters(hyperparameters->view())
                                    : nlohmann::json::object();
  const std::string end = parsed.value("end", "return");
  if (end == "exit") std::exit(parsed.value("status", 0));
  if (end == "burn") {
    for (std::uint64_t i = 0;; ++i) step(i);
  }
  if (end == "throw") throw std::runtime_error("thrown by the module");
  if (end == "signal") std::raise(parsed.value("signal", SIGUSR1));
  if (end == "hang") {
    pid_t shown = getpid();
    if (parsed.value("grandchild", false)) {
      shown = ending_module_fork();
      if (shown == 0) {
        for (;;) pause();
      }
    }
    if (parsed.contains("pid_file")) {
      const std::string file = parsed["pid_file"].get<std::string>();
      std::ofstream(file + ".tmp") << shown << "\n";
      std::rename((file + ".tmp").c_str(), file.c_str());
    }
    for (;;) pause();
  }
  if (end == "thread") {
    std::thread([] {
      for (;;) pause();
    }).detach();
  }
  if (end == "print") {
    std::printf("module output\n");
    std::fflush(stdout);
  }
  return zev::Result<void>::success();
}

#pragma clang diagnostic pop

ZEV_EXPORT void help() noexcept {}
