/*
 * Turns a saved report back into the arguments of a run, repeats that run in child processes with
 * varying emulator thread counts, and compares each result with the saved one field by field. A
 * report that cannot be used is refused as bad input before any child starts. run_children hands
 * each finished re-run to a callback, which notes how it compares and keeps the first difference.
 * The command's outcome is chosen once they are over: an interruption counts before a failure of
 * the host, and that before a difference.
 */
#include "verify.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "instance.hpp"
#include "run_child.hpp"

namespace zev::tool {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json read_report(const std::string& path) {
  std::error_code ec;
  // Checked first because opening a directory as a stream can succeed on Linux, with the failure
  // showing only when it is read.
  if (std::filesystem::is_directory(path, ec)) throw InputError(path + ": is a directory");
  std::ifstream in(path);
  if (!in) throw InputError(path + ": cannot open the report");
  // Without exceptions, malformed text gives a discarded value, which is not an object, so it gets
  // the same message as JSON of another kind.
  Json report = Json::parse(read_text(path), nullptr, /*allow_exceptions=*/false);
  if (!report.is_object())
    throw InputError(path + ": not a JSON report (zev-host run --json writes one)");
  if (report.value("command", "") != "run") {
    throw InputError(path + ": not the report of zev-host run --json");
  }
  // Presence is all that is checked here. run_arguments checks the types of the fields it needs as
  // text.
  for (const char* key : {"module", "seed", "track", "fuel", "outcome"}) {
    if (!report.contains(key)) {
      throw InputError(
          fmt::format("{}: the report has no '{}' (written by an older zev-host?)", path, key));
    }
  }
  return report;
}

// Gives nothing for a missing key, a null, a fraction or a value that is not an object, so the
// callers can leave the matching option out.
std::optional<std::int64_t> integer_at(const Json& object, const char* key) {
  if (object.is_object() && object.contains(key) && object[key].is_number_integer()) {
    return object[key].get<std::int64_t>();
  }
  return std::nullopt;
}

// The arguments of `zev-host run` that make the run the report describes.
std::vector<std::string> run_arguments(const Json& report, const std::string& where) {
  // The seed_input text is preferred when the report has it. Otherwise seed itself has to be a
  // text, or the report is refused below.
  const Json& seed = report.contains("seed_input") && report["seed_input"].is_string()
                         ? report["seed_input"]
                         : report["seed"];
  if (!report["module"].is_string() || !seed.is_string() || !report["track"].is_string()) {
    throw InputError(where + ": module, seed and track must be texts");
  }
  std::vector<std::string> a = {"--module", report["module"], "--seed",
                                seed,       "--track",        report["track"]};
  if (const auto budget = integer_at(report["fuel"], "budget")) {
    a.insert(a.end(), {"--fuel", std::to_string(*budget)});
  }
  if (report.contains("gpu_fuel")) {
    if (const auto budget = integer_at(report["gpu_fuel"], "budget")) {
      a.insert(a.end(), {"--gpu-fuel", std::to_string(*budget)});
    }
  }
  // The original text goes first because writing the parsed value out again could change its
  // spacing, and with it the fuel the module uses to read it. In the fallback a string is passed
  // as it is, since dump would put quotes around it.
  if (report.contains("hyperparameters_text") && report["hyperparameters_text"].is_string()) {
    a.insert(a.end(), {"--hyperparameters", report["hyperparameters_text"]});
  } else if (report.contains("hyperparameters") && !report["hyperparameters"].is_null()) {
    const Json& h = report["hyperparameters"];
    a.insert(a.end(), {"--hyperparameters", h.is_string() ? h.get<std::string>() : h.dump()});
  }
  // The optimal distance and the gap are compared too, and the re-run reports them when given this
  // option.
  if (report.contains("optimal_distance") && !report["optimal_distance"].is_null()) {
    a.push_back("--optimal");
  }
  if (report.contains("device_module") && report["device_module"].is_string()) {
    a.insert(a.end(), {"--device-module", report["device_module"]});
  }
  return a;
}

// What must come out the same, by name, as it appears in the report.
// `counters` names the counters to take, in its order: the saved report's, so that the re-run's
// are compared by name.
std::vector<std::pair<std::string, Json>> reproducible(const RunResult& run, const Json& counters) {
  const RunFigures f = figures_of(run);
  Json solution = run.report.value("solution", Json(nullptr));
  // Where the solution and its seed file were written is not part of the result.
  if (solution.is_object()) {
    solution.erase("file");
    solution.erase("seed_file");
  }
  std::vector<std::pair<std::string, Json>> fields = {
      {"outcome", run.report.value("outcome", Json(nullptr))},
      {"fuel.used", f.fuel_used},
      {"signature", f.signature},
      {"memory.peak", f.memory["peak"]},
      {"memory.total", f.memory["total"]},
      {"memory.current", f.memory["current"]},
      {"gpu_fuel.used", f.gpu_fuel_used},
      {"average_distance", f.average_distance},
      {"optimal_distance", f.optimal_distance},
      {"gap", f.gap},
      {"solution", solution},
  };
  // Every counter the module exports, for what the figures above do not name.
  const Json mine = run.report.value("counters", Json::object());
  // Going through the given names keeps the fields of two runs in the same order and number. A
  // counter this run lacks becomes null, which differs from any saved value but null.
  for (const auto& [name, value] : counters.items()) {
    fields.emplace_back("counters." + name,
                        mine.is_object() && mine.contains(name) ? mine[name] : Json(nullptr));
  }
  return fields;
}

// Equal as JSON values, whatever the order of the keys of their objects (a report may have been
// written again by another program).
bool same_value(const Json& a, const Json& b) {
  // ordered_json compares objects with their key order, while nlohmann::json sorts the keys. After
  // the round trip {"a":1,"b":2} equals {"b":2,"a":1}. The order of array elements still counts.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

// The first field that differs, described; none when all agree.
std::optional<std::string> first_difference(const RunResult& saved, const RunResult& again) {
  Json counters = saved.report.value("counters", Json::object());
  if (!counters.is_object()) counters = Json::object();
  // Both lists are built from the saved report's counters, so index i names the same field in
  // each. A counter that appears only in the re-run is not compared.
  const auto a = reproducible(saved, counters), b = reproducible(again, counters);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_value(a[i].second, b[i].second)) {
      return fmt::format("{}: the report says {}, the re-run gives {}", a[i].first,
                         a[i].second.dump(), b[i].second.dump());
    }
  }
  return std::nullopt;
}

// Emulator thread counts for the repeats: one thread, all of the host's, then others between.
int threads_for(int repeat, int cpus) {
  // On 8 processors the repeats 0 to 5 get 1, 8, 2, 7, 3 and 6 threads. The bounds keep the count
  // between 1 and cpus when there are more repeats than processors.
  if (repeat % 2 == 0) return std::min(cpus, 1 + repeat / 2);
  return std::max(1, cpus - repeat / 2);
}

}  // namespace

void verify_options(CLI::App& cmd, Options& o) {
  cmd.add_option("report", o.report_path, "the report that zev-host run --json wrote")->required();
  cmd.add_option("--repeat", o.repeat,
                 "re-run this many times, each with another emulator thread count")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  add_json_option(cmd, o, "report");
  add_timeout_option(cmd, o);
}

Outcome verify_command(const Options& o, Session& s) {
  RunResult saved;
  saved.report = read_report(o.report_path);
  std::vector<std::string> arguments = run_arguments(saved.report, o.report_path);
  // The time limit is this command's own option and is not taken from the report.
  if (o.timeout_seconds)
    arguments.insert(arguments.end(), {"--timeout", fmt::format("{}", *o.timeout_seconds)});
  s.report["report"] = o.report_path;
  s.report["module"] = saved.report["module"];
  s.report["seed"] = saved.report["seed"];
  s.report["track"] = saved.report["track"];

  // The saved solution's file, when the report names one that is still there, is compared too.
  std::optional<std::string> saved_solution;
  if (saved.report.contains("solution") && saved.report["solution"].is_object() &&
      saved.report["solution"].contains("file") && saved.report["solution"]["file"].is_string()) {
    const std::string file = saved.report["solution"]["file"];
    std::error_code ec;
    // The text is read before any re-run starts. When the file is gone, or the solution was saved
    // to "-", the comparison covers the report's fields alone.
    if (file != "-" && std::filesystem::is_regular_file(file, ec)) saved_solution = read_text(file);
  }
  std::string scratch;
  if (saved_solution) {
    char dir_template[] = "/tmp/zev-host-verify-XXXXXX";
    // mkdtemp writes the folder's name over the X's, which is why the template is a local array
    // and not a pointer to a literal.
    if (mkdtemp(dir_template) == nullptr)
      throw std::runtime_error("cannot make a temporary folder");
    scratch = dir_template;
    // The re-runs save here and not over the file that the report names. They share this path, and
    // the callback reads it as each one ends.
    arguments.insert(arguments.end(), {"--solution-out", scratch + "/solution"});
  }

  const int cpus = host_cpus();
  std::vector<RunRequest> requests;
  for (int i = 0; i < o.repeat; ++i)
    requests.push_back({arguments, threads_for(i, cpus), "/dev/null"});
  Json runs = Json::object();  // by the re-run's number, from 1
  std::optional<std::string> difference;
  std::optional<std::string> host_error;
  const int signal = run_children(
      requests, Workers{},
      [&](std::size_t i, RunResult again) {
        // Every request above was given a thread count, so the optional holds a value.
        const int threads = *requests[i].emulator_threads;
        std::optional<std::string> d = first_difference(saved, again);
        const std::string outcome = again.report.value("outcome", "");
        // A re-run that failed on the host's side, or was refused, says nothing about
        // reproduction, so it is kept apart from a difference. If the saved run ended the same
        // way, it counts as an ordinary result.
        if ((outcome == "host_failure" || outcome == "bad_input") &&
            outcome != saved.report["outcome"]) {
          host_error = fmt::format("the re-run with {} emulator thread{} failed: {}", threads,
                                   threads == 1 ? "" : "s", again.report.value("error", outcome));
        }
        // The files are compared when the report's fields agree, so a differing field is named in
        // preference to the file.
        if (!d && saved_solution && read_text(scratch + "/solution") != *saved_solution) {
          d = "solution.file: the saved solution differs from the one the re-run saved";
        }
        fmt::print(stderr, "zev-host: verify {}/{} ({} emulator thread{}): {}\n", i + 1,
                   requests.size(), threads, threads == 1 ? "" : "s", d ? *d : "the same");
        runs[std::to_string(i + 1)] = Json{{"emulator_threads", threads},
                                           {"outcome", outcome},
                                           {"same", !d.has_value()},
                                           {"difference", d ? Json(*d) : Json(nullptr)}};
        // The error tells of the first difference seen, while runs keeps the result of every
        // re-run that was reported.
        if (d && !difference) {
          difference =
              fmt::format("with {} emulator thread{}, {}", threads, threads == 1 ? "" : "s", *d);
        }
      },
      [] {});
  // Done before the endings below, so that the folder goes away whether the command returns or
  // throws.
  if (!scratch.empty()) std::filesystem::remove_all(scratch);
  s.report["runs"] = runs;
  if (signal != 0) {
    s.report["signal"] = signal;
    s.report["error"] = fmt::format("verify interrupted by signal {}", signal);
    return Outcome::interrupted;
  }
  // Comes before the difference because a failed re-run also differs in its outcome and would
  // otherwise be reported as not reproduced.
  if (host_error) throw std::runtime_error(*host_error);
  if (difference) {
    s.report["error"] = "not reproduced: " + *difference;
    return Outcome::not_reproduced;
  }
  return Outcome::success;
}

}  // namespace zev::tool
