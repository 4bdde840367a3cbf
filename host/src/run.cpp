#include "run.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <typeinfo>

#include "supervise.hpp"
#include "zev/host/module_threads.hpp"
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

// The saved solution's external form into --solution-out ('-': the tool's standard output).
void write_solution_file(const std::string& path, const vs::Solution& solution) {
  auto external = vs::write_solution(solution);
  if (!external) throw std::runtime_error(std::string(external.error().message()));
  const std::string text = external.value() + "\n";
  if (path == "-") {
    if (!write_tool_stdout(text)) throw zev::host::FileError("cannot write standard output");
    return;
  }
  zev::host::write_file_atomically(path, text);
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

void run_options(CLI::App& cmd, Options& o) {
  cmd.add_option("--module", o.module_path, "path of the module")->capture_default_str();
  cmd.add_option("--fuel", o.fuel, "fuel budget to set in __fuel_remaining before the call");
  cmd.add_option("--hyperparameters", o.hyperparameters, "hyperparameter text (a JSON object)");
  cmd.add_option("--solution-out", o.solution_out,
                 "write the saved solution's external form to this file ('-': standard output)");
  cmd.add_option("--module-output", o.module_output,
                 "append what the module writes on standard output to this file (default: "
                 "standard error)");
  add_json_option(cmd, o, "report");
  add_timeout_option(cmd, o);
  add_instance_options(cmd, o);
}

Outcome run_command(const Options& o, Session& s) {
  const std::string module_path = named_file("--module", o.module_path);
  const std::optional<std::int64_t> fuel = o.fuel ? std::optional(parse_fuel(*o.fuel)) : std::nullopt;
  if (o.solution_out && *o.solution_out == "-" && o.json) {
    throw InputError("--solution-out - writes on standard output, which --json keeps for the report");
  }
  if (o.solution_out) named_file("--solution-out", *o.solution_out);
  const vs::Seed seed = parse_seed(o.seed);
  const vs::Track track = parse_track(o.track);
  s.report["module"] = o.module_path;
  s.report["track"] = vs::to_string(track);
  s.report["seed"] = seed_hex(seed);
  std::optional<LoadedModule> loaded;
  try {
    loaded.emplace(module_path);
  } catch (const std::runtime_error& e) {
    throw InputError(e.what());  // the module the user named
  }
  LoadedModule& module = *loaded;
  zev::host::watch_module_threads(module.handle());
  Device device(o.device_module);
  vs::Challenge challenge = generate_instance(device, seed, track);
  if (fuel) module.set_fuel_remaining(*fuel);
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
    result.emplace(module.entry_point(challenge, save, std::move(text), device.module,
                                      device.context->fuel_check_stream(), zev::HostInfo{}));
  } catch (const std::exception& e) {
    escaped = fmt::format("{} ({})", e.what(), typeid(e).name());
  } catch (...) {
    escaped = "an exception that is not a std::exception";
  }
  s.leave_module();
  const double call_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  fmt::print(stderr, "zev-host: entry_point {} in {:.1f} ms\n", escaped ? "threw" : "returned",
             call_ms);
  // The counters as the module left them, before the judging below runs any device work.
  const Json counters = counters_json(module.counters());
  // GPU fuel that the metering steps handed to the device module during the call (generation
  // ran on an unmetered stream, so all of it is the module's).
  const std::optional<std::uint64_t> gpu_fuel = read_device_global(*device.module, "zev_fuel_used");
  const int left_running = threads_left_running();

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
    }
    if (o.solution_out) {
      try {
        write_solution_file(*o.solution_out, *saved.solution);
        solution["file"] = *o.solution_out;
      } catch (const std::exception& e) {
        write_failure = e.what();
      }
    }
  }
  s.report["solution"] = solution;
  s.report["gpu_fuel_metered"] = gpu_fuel ? Json(*gpu_fuel) : Json(nullptr);
  s.report["counters"] = counters;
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
