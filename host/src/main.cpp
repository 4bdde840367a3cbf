// zev-host: runs a module the way the benchmarking host does and reports every counter, and lets
// a user generate vector_search instances (and write them out as .fvecs files), encode and
// evaluate solutions from the shell.
//
// The commands are the rows of one table (commands.cpp): a name, a description, the options it
// takes, whether it runs in a child process, and the function that fills its report. The report
// is one value, printed by one text and one JSON renderer (report.cpp); the exit status is that
// of the command's outcome, one table of them (report.cpp, statuses in zev/exit_status.hpp). A
// command that runs device or module code does so in a supervised child (supervise.hpp), so that
// every ending of it, the module's own ones included, is told apart and reported.
// docs/host-tool.md has the details.
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "audit.hpp"
#include "supervise.hpp"
#include "tool.hpp"
#include "tool_paths.hpp"
#include "zev/exit_status.hpp"
#include "zev/metering.hpp"

#ifndef ZEV_VERSION
#define ZEV_VERSION "unknown"
#endif

namespace {

using namespace zev::tool;

// The plain side of a command that runs in the tool's own process.
class LocalSession final : public Session {};

std::size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Prints the report and gives the exit status; a report that cannot be written fails the
// command, whatever its outcome.
int finish(Json report, int status, const Options& o, const char* bare_field) {
  report["status"] = status;
  const std::string outcome = report.value("outcome", "");
  if (report.contains("error") && report["error"].is_string()) {
    // Plain stdio: a standard error that cannot be written must not end the tool here.
    std::fprintf(stderr, "zev-host: %s\n", report["error"].get<std::string>().c_str());
  }
  // In text, bad input is the message alone.
  if (!o.json && outcome == "bad_input") return status;
  const bool written = o.json ? render_json(report) : render_text(report, bare_field);
  if (!written) {
    std::fprintf(stderr, "zev-host: cannot write the report on standard output: %s\n",
                 std::strerror(errno));
    return status == 0 ? zev::exit_status::kHostFailure : status;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The challenge library in this program is metered code; the host's own use of it must not
  // end the process for want of fuel (the module's budget is the module's own counter).
  __fuel_remaining.store(std::numeric_limits<std::int64_t>::max() / 2);

  Options o;
  o.module_path = default_paths().module;
  // --json anywhere asks for JSON, even when the command line is refused before it is read.
  for (int i = 1; i < argc; ++i) o.json = o.json || std::strcmp(argv[i], "--json") == 0;
  auto refuse = [&](const std::string& command, const std::string& why) {
    Json report = {
        {"command", command}, {"outcome", "bad_input"}, {"status", nullptr}, {"error", why}};
    return finish(report, zev::exit_status::kHostFailure, o, nullptr);
  };

  // audit MODULE [--allow LIST]...: the module audit (audit.hpp), not yet a row of the table.
  if (argc >= 2 && std::strcmp(argv[1], "audit") == 0) {
    std::vector<std::string> allowed{ZEV_UNMETERED_PARTS, ZEV_SANITIZER_PARTS};
    std::string module;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--allow") == 0 && i + 1 < argc) {
        allowed.emplace_back(argv[++i]);
      } else if (module.empty() && argv[i][0] != '-') {
        module = argv[i];
      } else {
        return refuse("audit", "usage: zev-host audit MODULE [--allow LIST]...");
      }
    }
    if (module.empty()) return refuse("audit", "usage: zev-host audit MODULE [--allow LIST]...");
    return zev::host::run_audit(module, allowed, std::cout, std::cerr);
  }

  const std::vector<Command>& table = commands();
  if (argc >= 2 && argv[1][0] != '-' &&
      std::none_of(table.begin(), table.end(),
                   [&](const Command& c) { return std::strcmp(c.name, argv[1]) == 0; })) {
    const Command* nearest = &table.front();
    for (const Command& c : table) {
      if (edit_distance(argv[1], c.name) < edit_distance(argv[1], nearest->name)) nearest = &c;
    }
    return refuse("", fmt::format("unknown command '{}' (the nearest is '{}'; zev-host --help "
                                  "lists them)",
                                  argv[1], nearest->name));
  }

  CLI::App app{
      "zev-host: run a zev module as the benchmarking host does and report its counters; "
      "generate vector_search instances and evaluate solutions"};
  app.set_version_flag("--version", std::string("zev-host ") + ZEV_VERSION);
  app.require_subcommand(1);
  std::vector<std::pair<CLI::App*, const Command*>> chosen;
  for (const Command& c : table) {
    CLI::App* sub = app.add_subcommand(c.name, c.description);
    c.add_options(*sub, o);
    chosen.emplace_back(sub, &c);
  }
  // A usage error (unknown option, missing value, options that exclude each other) is bad input
  // like any other. --help and --version print and end with 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string command;
    for (const auto& [sub, c] : chosen) {
      if (sub->parsed()) command = c->name;
    }
    return refuse(command, e.what());
  }
  const Command* command = nullptr;
  for (const auto& [sub, c] : chosen) {
    if (sub->parsed()) command = c;
  }
  if (o.timeout_seconds && !(*o.timeout_seconds > 0 && *o.timeout_seconds < 1e9)) {
    return refuse(command->name, "--timeout needs a number of seconds above 0");
  }
  const std::pair<const char*, const std::optional<std::string>*> valued[] = {
      {"--fuel", &o.fuel},
      {"--gpu-fuel", &o.gpu_fuel},
      {"--solution-out", &o.solution_out},
      {"--module-output", &o.module_output},
      {"--out", &o.out_dir},
      {"--solution-file", &o.solution_file},
      {"--from", &o.index_file},
      {"--shard", &o.shard},
      {"--baseline", &o.baseline_dir}};
  for (const auto& [name, value] : valued) {
    if (*value && (*value)->empty()) return refuse(command->name, std::string(name) + " needs a value");
  }

  Json report = {{"command", command->name}, {"outcome", nullptr}, {"status", nullptr}};
  if (command->in_child) {
    const Ending end = supervise(*command, o, std::move(report));
    return finish(end.report, end.status, o, command->bare_text_field);
  }
  LocalSession session;
  session.report.value = std::move(report);
  const Outcome outcome = perform(*command, o, session);
  int status = outcome_info(outcome).status;
  // An interrupted command ends with 128 + the signal, as a supervised child's does.
  if (outcome == Outcome::interrupted && session.report["signal"].is_number_integer()) {
    status += session.report["signal"].get<int>();
  }
  return finish(session.report.value, status, o, command->bare_text_field);
}
