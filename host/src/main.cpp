// zev-host: runs a module the way the benchmarking host does and reports every counter.
//
//   zev-host run  [--module PATH] [--fuel N] [--hyperparameters JSON] [--json]
//   zev-host help [--module PATH] [--counters]
//
// Each command runs the module in a child process, so that a module that ends the process (fuel
// exhausted: status 87; device memory limit: status 82) is reported, and its status passed on.
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "zev/host/module.hpp"

namespace {

using zev::host::Counters;
using zev::host::LoadedModule;

constexpr int kOutOfFuel = 87;
constexpr int kDeviceMemoryLimit = 82;

void print_counters(const Counters& c) {
  auto row = [](const char* name, auto value) { fmt::print("  {:<30} {}\n", name, value); };
  auto opt = [&](const char* name, const std::optional<std::uint64_t>& v) {
    if (v) row(name, *v);
    else row(name, "(not exported)");
  };
  fmt::print("counters:\n");
  row("__fuel_remaining", c.fuel_remaining);
  row("__runtime_signature", c.runtime_signature);
  row("__curr_memory_usage", c.curr_memory_usage);
  row("__total_memory_usage", c.total_memory_usage);
  row("__max_memory_usage", c.max_memory_usage);
  opt("__vorlin_fuel_used", c.vorlin_fuel_used);
  opt("__vorlin_runtime_signature", c.vorlin_runtime_signature);
  opt("__vorlin_host_memory_used", c.vorlin_host_memory_used);
  opt("__vorlin_device_memory_used", c.vorlin_device_memory_used);
}

nlohmann::json counters_json(const Counters& c) {
  nlohmann::json j = {{"__fuel_remaining", c.fuel_remaining},
                      {"__runtime_signature", c.runtime_signature},
                      {"__curr_memory_usage", c.curr_memory_usage},
                      {"__total_memory_usage", c.total_memory_usage},
                      {"__max_memory_usage", c.max_memory_usage}};
  auto opt = [&](const char* name, const std::optional<std::uint64_t>& v) {
    j[name] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  opt("__vorlin_fuel_used", c.vorlin_fuel_used);
  opt("__vorlin_runtime_signature", c.vorlin_runtime_signature);
  opt("__vorlin_host_memory_used", c.vorlin_host_memory_used);
  opt("__vorlin_device_memory_used", c.vorlin_device_memory_used);
  return j;
}

// Runs `work` in a child process and explains how it ended. Returns the exit status to use.
template <class Work>
int in_child(Work work) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("zev-host: fork");
    return 1;
  }
  if (pid == 0) {
    int status = work();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) {
    std::perror("zev-host: waitpid");
    return 1;
  }
  if (WIFSIGNALED(status)) {
    fmt::print(stderr, "zev-host: the module was killed by signal {}\n", WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  int code = WEXITSTATUS(status);
  if (code == kOutOfFuel) {
    fmt::print(stderr,
               "zev-host: the module ran out of fuel (exit status 87); the line above gives its "
               "runtime signature\n");
  } else if (code == kDeviceMemoryLimit) {
    fmt::print(stderr, "zev-host: the module passed its device memory limit (exit status 82)\n");
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"zev-host: run a zev module as the benchmarking host does and report its counters"};
  app.require_subcommand(1);
  std::string module_path = ZEV_DEFAULT_MODULE;

  auto* run = app.add_subcommand("run", "call entry_point once and report the result and counters");
  std::optional<std::int64_t> fuel;
  std::optional<std::string> hyperparameters;
  bool json = false;
  run->add_option("--module", module_path, "path of the module")->capture_default_str();
  run->add_option("--fuel", fuel, "fuel budget to set in __fuel_remaining before the call");
  run->add_option("--hyperparameters", hyperparameters, "hyperparameter text (a JSON object)");
  run->add_flag("--json", json, "print the report as JSON");

  auto* help = app.add_subcommand("help", "print the module's help text");
  bool show_counters = false;
  help->add_option("--module", module_path, "path of the module")->capture_default_str();
  help->add_flag("--counters", show_counters, "also report the counters after the call");

  CLI11_PARSE(app, argc, argv);

  if (*run) {
    return in_child([&]() -> int {
      try {
        LoadedModule module(module_path);
        if (fuel) module.set_fuel_remaining(*fuel);
        // The retired solver never reads the instance; instance generation is added by the
        // challenge library's commands.
        alignas(64) static unsigned char no_instance[1024] = {};
        const auto& challenge = *reinterpret_cast<const zev::Challenge*>(no_instance);
        zev::SaveSolution save{nullptr, [](void*, const zev::Solution&) -> zev::Result<void> {
                                 return zev::Result<void>::success();
                               }};
        zev::Hyperparameters text;
        if (hyperparameters) text.emplace(*hyperparameters);
        zev::Result<void> result =
            module.entry_point(challenge, save, std::move(text), nullptr, nullptr, zev::HostInfo{});
        Counters c = module.counters();
        if (json) {
          nlohmann::json report = {{"module", module_path}, {"counters", counters_json(c)}};
          report["result"] = result.ok() ? nlohmann::json{{"ok", true}}
                                         : nlohmann::json{{"ok", false},
                                                          {"error", result.error().message()}};
          fmt::print("{}\n", report.dump(2));
        } else {
          fmt::print("module: {}\n", module_path);
          if (result.ok()) fmt::print("result: success\n");
          else fmt::print("result: error: {}\n", result.error().message());
          print_counters(c);
        }
        return result.ok() ? 0 : 2;
      } catch (const std::exception& e) {
        fmt::print(stderr, "zev-host: {}\n", e.what());
        return 1;
      }
    });
  }
  return in_child([&]() -> int {
    try {
      LoadedModule module(module_path);
      module.help();
      if (show_counters) print_counters(module.counters());
      return 0;
    } catch (const std::exception& e) {
      fmt::print(stderr, "zev-host: {}\n", e.what());
      return 1;
    }
  });
}
