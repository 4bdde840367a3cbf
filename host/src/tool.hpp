// What the host tool's commands share: their options, the report each builds, the outcomes a
// command can end with, and the table of commands (commands.cpp) that main dispatches on.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zev::tool {

using Json = nlohmann::ordered_json;

// Bad input: reported as "zev-host: <message>" with outcome bad_input (status 1).
struct InputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a command ended. Every report carries one, by name, and the tool's exit status is the
// outcome's (outcome_status), so that a script can tell every ending apart.
enum class Outcome {
  success,
  bad_input,
  host_failure,
  module_error,
  solution_refused,
  invalid_solution,
  ended_without_returning,
  exception,
  threads_left_running,
  device_memory_limit,
  out_of_fuel,
  timeout,
  signal,
  interrupted,
  not_reproduced,
};

struct OutcomeInfo {
  Outcome outcome;
  const char* name;
  int status;  // for signal and interrupted: the base, to which the signal's number is added
};
const OutcomeInfo& outcome_info(Outcome outcome);
std::optional<Outcome> outcome_named(const std::string& name);

// Every option of every command; each command's row in the table adds the ones it takes.
struct Options {
  std::string module_path;
  std::string device_module;  // empty: the form that fits the loaded driver
  std::string seed;
  std::string track;
  std::optional<std::string> fuel;
  std::optional<std::string> gpu_fuel;
  std::optional<std::string> hyperparameters;
  std::optional<std::string> solution_out;
  std::optional<std::string> module_output;
  std::optional<double> timeout_seconds;
  std::optional<std::string> out_dir;
  std::optional<std::string> solution_text;
  std::optional<std::string> solution_file;
  std::vector<std::string> index_arguments;
  std::optional<std::string> index_file;
  bool show_counters = false;
  bool optimal = false;  // also report the optimal average distance and the gap to it
  bool json = false;
  // bench: the grid, its workers, its part, and what to compare with or join.
  std::string seeds = "1";
  std::vector<std::string> tracks;
  std::vector<std::string> hyperparameter_sets;
  int jobs = 1;
  int jobs_per_device = 1;
  std::optional<std::string> shard;
  std::optional<std::string> baseline_dir;
  std::vector<std::string> merge_dirs;
  // verify: the saved report, and how many times to re-run it.
  std::string report_path;
  int repeat = 1;
  bool profile = false;  // run: report the fuel by function
};

// The report of one command: one value, rendered as text or as JSON by the two renderers of
// report.cpp. Fields are set in the order they are to be shown.
struct Report {
  Json value = Json::object();

  Json& operator[](const std::string& key) { return value[key]; }
};

// The side of a command that runs in a child process: it hands its report to the parent as it
// grows, and says when the module's code is running, so that the parent can tell how the child
// ended (see supervise.hpp). In the tool's own process the same calls only fill the report.
class Session {
 public:
  virtual ~Session() = default;
  Report report;
  // Sends the report as it stands (the parent keeps the last one it received).
  virtual void publish() {}
  // The module's code is about to run / has returned. `counters` gives the module's counters,
  // read again by an exit handler should the module end the process inside the call.
  virtual void enter_module(std::function<Json()> counters) { (void)counters; }
  virtual void leave_module() {}
};

struct Command {
  const char* name;
  const char* description;
  void (*add_options)(CLI::App& command, Options& options);
  bool in_child;  // runs in a child process, supervised (device or module code)
  Outcome (*run)(const Options& options, Session& session);
  // In text, this field alone is printed, bare (encode-solution's solution, for $(...)).
  const char* bare_text_field = nullptr;
};

// The table of commands, in the order of the tool's usage.
const std::vector<Command>& commands();

// Renders a report on standard output; false when it could not be written.
bool render_text(const Json& report, const char* bare_field);
bool render_json(const Json& report);

}  // namespace zev::tool
