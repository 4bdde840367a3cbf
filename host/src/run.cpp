#include "run.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <typeinfo>

#include "ground_truth.hpp"
#include "supervise.hpp"
#include "zev/host/gpu_fuel.hpp"
#include "zev/host/module_threads.hpp"
#include "zev/host/profile.hpp"
#include "zev/host/safe_file.hpp"

namespace zev::tool {
namespace {

using zev::host::LoadedModule;

// What the module handed to save_solution: the last solution saved, if any.
struct SavedSolution {
  std::optional<vs::Solution> solution;
  std::uint64_t calls = 0;
};

// The evaluation's refusals of a solution; any other error of the evaluation is the device's.
bool is_refusal(std::string_view message) {
  return message.starts_with("Invalid number of indexes") ||
         message.starts_with("Invalid index in solution");
}

// Threads that the module started itself and left running after entry_point returned. A thread
// that is just ending may take a moment to leave /proc, so a count above 0 is looked at again for
// a little while.
int threads_left_running() {
  int running = zev::host::module_threads_running();
  for (int i = 0; i < 20 && running > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = zev::host::module_threads_running();
  }
  return running;
}

// The saved solution's external form into --solution-out ('-': the tool's standard output). A
// file gets a sidecar, `<file>.json`, naming the instance it answers (seed, track) and its
// judgement, for evaluate to check against; the solution file itself stays the external form.
void write_solution_file(const std::string& path, const vs::Solution& solution, const Json& about) {
  auto external = vs::write_solution(solution);
  if (!external) throw std::runtime_error(std::string(external.error().message()));
  const std::string text = external.value() + "\n";
  if (path == "-") {
    if (!write_tool_stdout(text)) throw zev::host::FileError("cannot write standard output");
    return;
  }
  // The old seed file goes first and the new one comes last, so that a seed file never describes
  // another solution than the one beside it (a write cut short leaves none, and nothing to check).
  const std::string sidecar = sidecar_path(path);
  if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) {
    throw zev::host::FileError("cannot remove " + sidecar + ": " + std::strerror(errno));
  }
  zev::host::write_file_atomically(path, text);
  zev::host::write_file_atomically(sidecar, about.dump(2) + "\n");
}

// The hyperparameters as the report shows them: the JSON value given, or the text itself when
// it is not JSON (the module decides what to make of it).
Json hyperparameters_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  Json value = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? Json(*text) : value;
}

}  // namespace

Judgement judge(const vs::Challenge& challenge, const vs::Solution& solution, const Device& device) {
  const auto result = challenge.evaluate_average_distance(solution, device.module,
                                                          device.context->default_stream());
  if (result.ok()) return {Json{{"ok", true}, {"average_distance", result.value()}}, std::nullopt};
  const std::string message(result.error().message());
  return {Json{{"ok", false}, {"error", message}},
          is_refusal(message) ? std::nullopt : std::optional(message)};
}

std::string sidecar_path(const std::string& solution_file) { return solution_file + ".json"; }

void add_optimal_option(CLI::App& cmd, Options& o) {
  cmd.add_flag("--optimal", o.optimal,
               "also compute the exact answer on the device and report the optimal average "
               "distance and the gap to it");
}

void report_optimal(Report& report, const Device& device, const vs::Challenge& challenge) {
  const GroundTruth truth = ground_truth(device, challenge);
  report["optimal_distance"] = truth.optimal_distance;
  const Json& average = report["average_distance"];
  report["gap"] =
      average.is_number() ? Json(average.get<float>() - truth.optimal_distance) : Json(nullptr);
}

void run_options(CLI::App& cmd, Options& o) {
  cmd.add_option("--module", o.module_path, "path of the module")->capture_default_str();
  cmd.add_option("--fuel", o.fuel,
                 "fuel budget to set in __fuel_remaining before the call (default: the module's "
                 "own)");
  cmd.add_option("--gpu-fuel", o.gpu_fuel,
                 "GPU fuel budget of the call, judged by the tool after it (default: unlimited)");
  cmd.add_option("--hyperparameters", o.hyperparameters, "hyperparameter text (a JSON object)");
  cmd.add_option("--solution-out", o.solution_out,
                 "write the saved solution's external form to this file, and its seed and track "
                 "to FILE.json ('-': standard output, no seed file)");
  cmd.add_option("--module-output", o.module_output,
                 "append what the module writes on standard output to this file (default: "
                 "standard error)");
  add_optimal_option(cmd, o);
  cmd.add_flag("--profile", o.profile,
               "report the fuel by function (a profile form of the module: "
               "zev_add_metered_module(... PROFILE) builds <module>_profile)");
  add_json_option(cmd, o, "report");
  add_timeout_option(cmd, o);
  add_instance_options(cmd, o);
}

Outcome run_command(const Options& o, Session& s) {
  const std::string module_path = named_file("--module", o.module_path);
  const std::optional<std::int64_t> fuel = o.fuel ? std::optional(parse_fuel(*o.fuel)) : std::nullopt;
  const std::optional<std::int64_t> gpu_budget =
      o.gpu_fuel ? std::optional(parse_fuel(*o.gpu_fuel, "--gpu-fuel")) : std::nullopt;
  if (o.solution_out && *o.solution_out == "-" && o.json) {
    throw InputError("--solution-out - writes on standard output, which --json keeps for the report");
  }
  if (o.solution_out && *o.solution_out != "-") {
    zev::host::check_replaceable(named_file("--solution-out", *o.solution_out));
    zev::host::check_replaceable(sidecar_path(named_file("--solution-out", *o.solution_out)));
  }
  s.report["module"] = o.module_path;
  const auto [seed, track] = read_instance(o, s.report);
  s.report["hyperparameters"] = hyperparameters_value(o.hyperparameters);
  // A module reads the text with metered code, so its spacing is part of what the run spent:
  // kept when the value's compact form would not give it back (for verify to run it again).
  if (o.hyperparameters && s.report["hyperparameters"].is_structured() &&
      s.report["hyperparameters"].dump() != *o.hyperparameters) {
    s.report["hyperparameters_text"] = *o.hyperparameters;
  }
  std::optional<LoadedModule> loaded;
  try {
    loaded.emplace(module_path);
  } catch (const std::runtime_error& e) {
    throw InputError(e.what());  // the module the user named
  }
  LoadedModule& module = *loaded;
  zev::host::watch_module_threads(module.handle());
  Device device(o.device_module);
  s.report["device"] = device.describe();
  vs::Challenge challenge = generate_instance(device, seed, track);
  if (fuel) module.set_fuel_remaining(*fuel);
  if (o.profile && zev::host::read_profile(module).empty()) {
    throw InputError("--profile: " + o.module_path +
                     " is not a profile form (it has no profile records)");
  }
  const std::int64_t fuel_before = module.counters().fuel_remaining;
  // The budget is what the counter holds as the call starts: the one set, or the module's own.
  s.report["fuel"] =
      Json{{"budget", module.counters().fuel_remaining}, {"used", nullptr}, {"remaining", nullptr}};
  s.report["gpu_fuel"] =
      Json{{"budget", gpu_budget ? Json(*gpu_budget) : Json(nullptr)}, {"used", nullptr}};
  // Filled after the call (or, should the process end inside it, by the tool from what it saw).
  for (const char* later :
       {"memory", "signature", "elapsed_seconds", "average_distance", "optimal_distance", "gap"}) {
    s.report[later] = nullptr;
  }
  // The metered stream counts the GPU fuel of the call in the tool's own account, against the
  // budget; the module can neither reach the account nor make a stream that escapes it.
  const zev::host::GpuFuel gpu(
      device.module, gpu_budget ? std::optional<std::uint64_t>(*gpu_budget) : std::nullopt);
  SavedSolution saved;
  zev::SaveSolution save{&saved, [](void* context, const zev::Solution& solution) -> zev::Result<void> {
                           auto& into = *static_cast<SavedSolution*>(context);
                           into.solution = solution;
                           ++into.calls;
                           return zev::Result<void>::success();
                         }};
  zev::Hyperparameters text;
  if (o.hyperparameters) text.emplace(*o.hyperparameters);
  s.publish();

  fmt::print(stderr, "zev-host: calling entry_point ...\n");
  const auto start = std::chrono::steady_clock::now();
  std::optional<zev::Result<void>> result;
  std::optional<std::string> escaped;
  s.enter_module([&module] { return counters_json(module.counters()); });
  // The module takes over the handles of the device module and of a metered stream.
  try {
    result.emplace(module.entry_point(challenge, save, std::move(text), device.module, gpu.stream(),
                                      zev::HostInfo{}));
  } catch (const std::exception& e) {
    escaped = fmt::format("{} ({})", e.what(), typeid(e).name());
  } catch (...) {
    escaped = "an exception that is not a std::exception";
  }
  s.leave_module();
  const double call_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print(stderr, "zev-host: entry_point {} in {:.1f} ms\n", escaped ? "threw" : "returned",
             call_seconds * 1e3);
  // The counters as the module left them, before the judging below runs any device work.
  const Json counters = counters_json(module.counters());
  // GPU fuel of the call, judged from the account (generation ran on an unmetered stream, so all
  // of it is the module's), with what it charged after its last metered launch.
  const zev::host::GpuFuelVerdict gpu_verdict = gpu.judge(module.counters());
  const int left_running = threads_left_running();

  report_counters(s.report.value, counters);
  s.report["gpu_fuel"]["used"] = gpu_verdict.used;
  s.report["elapsed_seconds"] = call_seconds;
  if (escaped) {
    s.report["result"] = Json{{"ok", false}, {"exception", *escaped}};
  } else if (result->ok()) {
    s.report["result"] = Json{{"ok", true}};
  } else {
    s.report["result"] = Json{{"ok", false}, {"error", std::string(result->error().message())}};
  }
  Json solution = {{"saved", saved.solution.has_value()}};
  std::optional<Judgement> judged;
  std::optional<std::string> write_failure;
  if (saved.solution) {
    solution["indexes"] = saved.solution->indexes.size();
    solution["save_calls"] = saved.calls;
    // Judged with this tool's own challenge library, unless module threads are still at work.
    if (left_running == 0) {
      fmt::print(stderr, "zev-host: evaluating the saved solution ...\n");
      judged = judge(challenge, *saved.solution, device);
      for (const auto& [key, value] : judged->json.items()) {
        if (key != "ok") solution[key] = value;
      }
      if (judged->json["ok"] == true)
        s.report["average_distance"] = judged->json["average_distance"];
    }
  }
  if (o.optimal && left_running == 0 && !(judged && judged->device_error)) {
    report_optimal(s.report, device, challenge);
  }
  if (saved.solution && o.solution_out) {
    const Json about = {{"seed", s.report["seed"]},
                        {"seed_input", s.report["seed_input"]},
                        {"track", s.report["track"]},
                        {"module", o.module_path},
                        {"hyperparameters", s.report["hyperparameters"]},
                        {"indexes", saved.solution->indexes.size()},
                        {"average_distance", s.report["average_distance"]}};
    try {
      write_solution_file(*o.solution_out, *saved.solution, about);
      solution["file"] = *o.solution_out;
      if (*o.solution_out != "-") solution["seed_file"] = sidecar_path(*o.solution_out);
    } catch (const std::exception& e) {
      write_failure = e.what();
    }
  }
  s.report["solution"] = solution;
  s.report["counters"] = counters;
  if (o.profile) {
    const std::int64_t used = fuel_before - counters["__fuel_remaining"].get<std::int64_t>();
    Json rows = Json::array();
    for (const auto& [name, fuel, share] : zev::host::fuel_by_function(module, used)) {
      rows.push_back(Json{{"share", share}, {"fuel", fuel}, {"name", name}});
    }
    s.report["profile"] = rows;
  }
  if (left_running > 0) s.report["threads_left_running"] = left_running;

  // The statuses blame the side at fault: the module's ending first, then the host's own.
  if (escaped) {
    s.report["error"] = "a C++ exception escaped entry_point: " + *escaped;
    return Outcome::exception;
  }
  if (left_running > 0) {
    s.report["error"] = fmt::format(
        "entry_point returned with {} thread{} of the module still running", left_running,
        left_running == 1 ? "" : "s");
    return Outcome::threads_left_running;
  }
  // GPU fuel is judged by the tool, whatever the module returned.
  if (gpu_verdict.out_of_fuel) {
    s.report["error"] = fmt::format(
        "the module ran out of GPU fuel: it used {} against its GPU budget of {}, which was "
        "spent",
        gpu_verdict.used, *gpu_budget);
    return Outcome::out_of_fuel;
  }
  if (judged && judged->device_error) {
    throw std::runtime_error("the device failed while the tool judged the saved solution: " +
                             *judged->device_error);
  }
  if (write_failure) throw std::runtime_error("--solution-out: " + *write_failure);
  if (!result->ok()) return Outcome::module_error;
  if (judged && judged->json["ok"] != true) return Outcome::solution_refused;
  return Outcome::success;
}

}  // namespace zev::tool
