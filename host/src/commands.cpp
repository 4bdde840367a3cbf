// The table of commands, and the commands other than run (run.cpp): generate, evaluate,
// encode-solution and help. Each fills its report; the renderers of report.cpp print it.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "bench.hpp"
#include "ground_truth.hpp"
#include "instance.hpp"
#include "run.hpp"
#include "verify.hpp"
#include "zev/host/index_input.hpp"
#include "zev/host/safe_file.hpp"
#include "zev/host/vector_files.hpp"

namespace zev::tool {
namespace {

// Smallest, largest and mean component and the first components of vector 0, gathered chunk by
// chunk.
struct VectorSummary {
  double min = 0, max = 0, sum = 0;
  std::uint64_t count = 0;
  std::vector<float> first;

  // The first chunk that is not empty sets min and max from its own first value; starting from the
  // initial 0 would give a minimum of 0 for data that lies between 2 and 5. Up to four leading
  // components are kept from that same chunk, and later chunks leave them alone.
  void add(std::span<const float> v) {
    if (v.empty()) return;
    if (count == 0) {
      min = max = v[0];
      first.assign(v.begin(), v.begin() + std::min<std::size_t>(4, v.size()));
    }
    for (float x : v) {
      min = std::min<double>(min, x);
      max = std::max<double>(max, x);
      sum += x;
    }
    count += v.size();
  }
  // With no values added the mean is given as 0, which avoids dividing by zero.
  Json json() const {
    return Json{{"min", min},
                {"max", max},
                {"mean", count == 0 ? 0.0 : sum / static_cast<double>(count)},
                {"first", first}};
  }
};

// Generates the instance on the device and summarises both vector buffers. With --out the same
// pass also writes them, followed by the ground truth and, at the end, instance.json. Without it
// no file is written and the ground truth is not computed.
Outcome generate_command(const Options& o, Session& s) {
  const auto [seed, track] = read_instance(o, s.report);
  const vs::GenerationPlan plan = vs::plan_generation(seed, track);
  std::optional<OutputFolder> out;
  if (o.out_dir) {
    out.emplace(*o.out_dir, "an instance");
    for (const char* name :
         {"instance.json", "database.fvecs", "queries.fvecs", "groundtruth.ivecs"}) {
      // All four names are checked before the device is opened, so a target that cannot be
      // replaced is refused before any time is spent on generation.
      zev::host::check_replaceable((*out / name).string());
    }
  }
  Device device(o.device_module);
  vs::Challenge c = generate_instance(device, seed, track);
  s.report["num_queries"] = c.num_queries;
  s.report["vector_dims"] = c.vector_dims;
  s.report["database_size"] = c.database_size;
  s.report["num_clusters"] = plan.num_clusters;
  if (out) {
    // instance.json marks a complete set: it goes first and comes back last, so that a folder
    // that lacks it holds a set being written (or one whose writing was cut short).
    const std::filesystem::path marker = *out / "instance.json";
    // A folder without a marker is the normal case for a first write, so ENOENT is accepted. Any
    // other error stops the command, because an old marker would vouch for files that are about to
    // change.
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
      throw zev::host::FileError("cannot remove " + marker.string() + ": " + std::strerror(errno));
    }
  }

  // One pass over each buffer: the summary, and the file when asked for.
  auto pass = [&](const safe::CudaSlice<float>& buffer, const char* what, const char* file) {
    VectorSummary summary;
    // Stays empty without --out, and the summary is then the only use made of the chunks.
    std::optional<zev::host::FvecsWriter> writer;
    if (out) {
      writer.emplace((*out / file).string(), c.vector_dims);
      fmt::print(stderr, "zev-host: writing {} ...\n", (*out / file).string());
    } else {
      fmt::print(stderr, "zev-host: reading the {} back for the summary ...\n", what);
    }
    read_back_in_chunks(buffer, c.vector_dims, what, [&](std::span<const float> chunk) {
      summary.add(chunk);
      if (writer) writer->write(chunk);
    });
    // Reached only after the whole buffer has been read back. An exception on the way skips this
    // and also the writing of instance.json, so the folder stays marked as incomplete.
    if (writer) writer->finish();
    return Json{{"floats", buffer.len()}, {"bytes", buffer.num_bytes()}, {"summary", summary.json()}};
  };
  s.report["database_vectors"] = pass(c.database_vectors, "database vectors", "database.fvecs");
  s.report["query_vectors"] = pass(c.query_vectors, "query vectors", "queries.fvecs");
  if (out) {
    // The reference answer: the exact nearest neighbour of each query, and its judged average.
    const GroundTruth truth = ground_truth(device, c);
    zev::host::write_ivecs_top1((*out / "groundtruth.ivecs").string(), truth.nearest);
    s.report["optimal_distance"] = truth.optimal_distance;
    Json instance;
    // These values are copied out of the report, so they must have been set there by now: the seed
    // and track by read_instance, the sizes after generation, and optimal_distance just above.
    for (const char* key : {"seed", "seed_input", "track", "num_queries", "vector_dims",
                            "database_size", "num_clusters", "optimal_distance"}) {
      instance[key] = s.report[key];
    }
    instance["database_file"] = "database.fvecs";
    instance["queries_file"] = "queries.fvecs";
    instance["groundtruth_file"] = "groundtruth.ivecs";
    // Comes after the three data files are written, and atomically, so that a reader who finds the
    // marker finds it whole.
    zev::host::write_file_atomically((*out / "instance.json").string(), instance.dump(2) + "\n");
    fmt::print(stderr,
               "zev-host: wrote database.fvecs, queries.fvecs, groundtruth.ivecs and "
               "instance.json in {}\n",
               out->path().string());
    s.report["out"] = out->path().string();
  }
  return Outcome::success;
}

// Standard input, refused when it is a directory (which reads as empty).
void check_standard_input(const std::string& option) {
  struct stat st {};
  // If fstat itself fails nothing is refused here, and the read that follows has to notice the
  // problem.
  if (fstat(STDIN_FILENO, &st) == 0 && S_ISDIR(st.st_mode)) {
    throw InputError(option + " -: standard input is a directory");
  }
}

// The whole of a file, or of standard input for "-".
std::string read_all(const std::string& path, const std::string& option) {
  if (path == "-") {
    check_standard_input(option);
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) throw InputError(option + " -: cannot read standard input");
    return text;
  }
  std::error_code ec;
  // Opening a directory as a stream can succeed on Linux and fail only on reading, so it is
  // refused by name first. The error code form does not throw: for a path that does not exist it
  // returns false, and the open below reports it.
  if (std::filesystem::is_directory(path, ec)) throw InputError(option + " " + path + ": is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(option + " " + path + ": cannot open the file");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw InputError(option + " " + path + ": cannot read the file");
  return text;
}

// A solution's external form as given on the command line or in a file (surrounding whitespace,
// such as the line feed that ends a file, is not part of it).
vs::Solution parse_solution_text(std::string text, const std::string& source) {
  // Just these four characters are trimmed, and only at the ends: a space, "abc" and a line feed
  // become "abc", while blanks inside the text are left for parse_solution to judge. Text that was
  // nothing but blanks ends up empty and gets its own message.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  text.erase(0, start);
  if (text.empty()) throw InputError("invalid solution: it is empty (" + source + ")");
  auto solution = vs::parse_solution(text);
  if (!solution) {
    throw InputError("invalid solution: " + std::string(solution.error().message()) + " (" +
                     source + ")");
  }
  return std::move(solution).value();
}

// The seed and track that run --solution-out recorded beside a solution file (FILE.json), held
// against the ones given: a solution judged against another instance than the one it answers
// gets a plausible but meaningless distance, so a difference is a warning, on standard error and
// in the report.
void check_sidecar(const std::string& solution_file, Report& report) {
  // Standard input has no file name from which to derive a sidecar.
  if (solution_file == "-") return;
  const std::string sidecar = sidecar_path(solution_file);
  std::error_code ec;
  // A solution file without a sidecar is normal and passes without a warning.
  if (!std::filesystem::is_regular_file(sidecar, ec)) return;
  std::ifstream in(sidecar);
  // With exceptions off, malformed JSON gives a discarded value, which is not an object. It
  // therefore ends in the warning below and does not stop the evaluation.
  const Json about = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> differences;
  // Strings are shown without JSON quotes; other values are shown as their JSON text.
  auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  if (!about.is_object()) {
    differences.push_back(sidecar + " is not a JSON object");
  } else {
    // A field the sidecar lacks is not counted as a difference. The report's seed and track are
    // what it is held against, so read_instance must have filled them before this function is
    // called.
    if (about.contains("seed") && about["seed"] != report["seed"]) {
      differences.push_back(
          fmt::format("seed {} (given: {})", text(about["seed"]), text(report["seed"])));
    }
    if (about.contains("track") && about["track"] != report["track"]) {
      differences.push_back(
          fmt::format("track {} (given: {})", text(about["track"]), text(report["track"])));
    }
  }
  if (differences.empty()) return;
  std::string warning =
      "the solution in " + solution_file + " was written for another instance (" + sidecar + "): ";
  for (std::size_t i = 0; i < differences.size(); ++i) {
    warning += (i ? ", " : "") + differences[i];
  }
  fmt::print(stderr, "zev-host: warning: {}\n", warning);
  report["warning"] = warning;
}

// Parses the solution, generates the instance and judges the one against the other. The solution
// comes first, so malformed text is refused before the device is opened. A well-formed solution
// that is judged not ok still gives a full report, and shows in the returned outcome.
Outcome evaluate_command(const Options& o, Session& s) {
  if (!o.solution_text && !o.solution_file) {
    throw InputError("evaluate needs --solution TEXT or --solution-file PATH");
  }
  const vs::Solution solution =
      o.solution_text ? parse_solution_text(*o.solution_text, "--solution")
                      : parse_solution_text(read_all(*o.solution_file, "--solution-file"),
                                            "--solution-file " + *o.solution_file);
  const auto [seed, track] = read_instance(o, s.report);
  if (o.solution_file) check_sidecar(*o.solution_file, s.report);
  Device device(o.device_module);
  vs::Challenge c = generate_instance(device, seed, track);
  fmt::print(stderr, "zev-host: evaluating {} indexes ...\n", solution.indexes.size());
  const Judgement judged = judge(c, solution, device);
  // Stored before the device error is thrown, so the report already holds the judgement when the
  // command fails.
  s.report["result"] = judged.json;
  if (judged.device_error) {
    throw std::runtime_error("the device failed during the evaluation: " + *judged.device_error);
  }
  if (o.optimal) {
    // A solution that was not ok has no average to offer, so the field is null. It is set before
    // report_optimal is handed the same report.
    s.report["average_distance"] =
        judged.json["ok"] == true ? judged.json["average_distance"] : Json(nullptr);
    report_optimal(s.report, device, c);
  }
  return judged.json["ok"] == true ? Outcome::success : Outcome::invalid_solution;
}

// Takes the indexes from the arguments, or from the one source that --from names: standard input,
// an .ivecs file or a text file with a number on each line. Giving both is an error, so neither
// silently wins.
std::vector<std::uint64_t> encode_input(const Options& o) {
  if (!o.index_file) return zev::host::parse_index_arguments(o.index_arguments);
  const std::string& from = *o.index_file;
  if (!o.index_arguments.empty()) {
    throw InputError("give the indexes either as arguments or with --from, not both");
  }
  if (from == "-") {
    check_standard_input("--from");
    return zev::host::read_index_lines(std::cin, "standard input");
  }
  // The suffix has six characters, so the length test asks for something before it: "a.ivecs" is
  // read as binary, but a file called just ".ivecs" is read as text. The match is case-sensitive.
  if (from.size() > 6 && from.ends_with(".ivecs")) return zev::host::read_ivecs_top1(from);
  std::error_code ec;
  if (std::filesystem::is_directory(from, ec)) throw InputError("--from " + from + ": is a directory");
  std::ifstream in(from);
  if (!in) throw InputError("--from " + from + ": cannot open the file");
  return zev::host::read_index_lines(in, from);
}

Outcome encode_command(const Options& o, Session& s) {
  std::vector<std::uint64_t> indexes;
  try {
    indexes = encode_input(o);
  } catch (const std::runtime_error& e) {
    throw InputError(e.what());  // every failure to read the indexes is the input's
  }
  auto text = vs::write_solution(vs::Solution{std::move(indexes)});
  // This stands outside the try block, so a failure to write the external form is not reported as
  // an input error.
  if (!text) throw std::runtime_error(std::string(text.error().message()));
  s.report["solution"] = text.value();
  return Outcome::success;
}

// The module's help text is what it writes on standard output during help(), gathered into the
// report (standard output is the report's alone).
Outcome help_command(const Options& o, Session& s) {
  // Loaded before standard output is redirected, so a module that fails to load leaves the
  // descriptor untouched.
  zev::host::LoadedModule module(named_file("--module", o.module_path));
  std::FILE* gathered = std::tmpfile();
  if (gathered == nullptr) throw std::runtime_error("cannot make a temporary file for the help text");
  // Both buffers are emptied while descriptor 1 still leads to the real output; text left in them
  // would otherwise end up in the help text.
  std::fflush(stdout);
  std::cout.flush();
  // Keeps the real standard output open under another number so that it can be put back after the
  // call.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fileno(gathered), STDOUT_FILENO);
  // The callback holds a reference to module, which therefore has to stay alive until
  // leave_module.
  s.enter_module([&module] { return counters_json(module.counters()); });
  module.help();
  // Flushed again before the descriptor is put back, or help text still in the buffer would go to
  // the real standard output and be missing from the report.
  std::fflush(stdout);
  std::cout.flush();
  s.leave_module();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string text;
  // The duplicated descriptor shares its file position with gathered, so after the module's writes
  // the position is at the end and reading must start over.
  std::rewind(gathered);
  char buf[4096];
  // Appends by count, so a zero byte in the help text does not cut it short.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, gathered)) > 0;) text.append(buf, n);
  std::fclose(gathered);
  s.report["help"] = text;
  // Read after the call, so the counters include what help() used.
  if (o.show_counters) s.report["counters"] = counters_json(module.counters());
  return Outcome::success;
}

// The add functions bind options to members of o by reference, so o must outlive the parsing of
// the command line.
void generate_options(CLI::App& cmd, Options& o) {
  add_instance_options(cmd, o);
  cmd.add_option("--out", o.out_dir,
                 "directory for database.fvecs, queries.fvecs, groundtruth.ivecs (the exact "
                 "nearest neighbour of each query) and instance.json");
  add_json_option(cmd, o, "summary");
  add_timeout_option(cmd, o);
}

void evaluate_options(CLI::App& cmd, Options& o) {
  add_instance_options(cmd, o);
  auto* text = cmd.add_option("--solution", o.solution_text, "the solution in its external form");
  auto* file = cmd.add_option("--solution-file", o.solution_file,
                              "file holding the solution's external form ('-': standard input)");
  // The parser refuses both at once. That at least one is given is checked in evaluate_command.
  text->excludes(file);
  add_optimal_option(cmd, o);
  add_json_option(cmd, o, "result");
  add_timeout_option(cmd, o);
}

void encode_options(CLI::App& cmd, Options& o) {
  // A positional argument that may be left out, since the indexes can come through --from;
  // encode_input refuses the two together.
  cmd.add_option("indexes", o.index_arguments, "database index chosen for each query, in query order");
  cmd.add_option("--from", o.index_file,
                 "read the indexes from this file instead, one decimal number a line, or the "
                 "top-1 answers of an .ivecs file ('-': standard input)");
  add_json_option(cmd, o, "solution");
}

void help_options(CLI::App& cmd, Options& o) {
  // The default shown in the usage text is the value module_path holds at this moment, so it must
  // be set before this runs.
  cmd.add_option("--module", o.module_path, "path of the module")->capture_default_str();
  cmd.add_flag("--counters", o.show_counters, "also report the counters after the call");
  add_json_option(cmd, o, "counters");
  add_timeout_option(cmd, o);
}

}  // namespace

// Each row pairs the function that declares a command's options with the one that later reads them
// from Options, so a member used by the second must be bound by the first. The table is built on
// the first call and lives until the program ends, so callers may keep references to its rows.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"run", "call entry_point once, evaluate the solution it saved, report the result and counters",
       run_options, true, run_command},
      {"generate", "generate an instance and summarise it; with --out, write it as .fvecs files",
       generate_options, true, generate_command},
      {"evaluate", "evaluate a solution against an instance", evaluate_options, true,
       evaluate_command},
      {"encode-solution", "print the external form of a solution given its indexes",
       encode_options, false, encode_command, "solution"},
      {"bench", "run a module over seeds x tracks x hyperparameter sets, several at once; write a "
                "results table, a summary and a plot of quality against fuel",
       bench_options, false, bench_command, "summary"},
      {"verify", "re-run what a saved run --json report describes and compare all that must reproduce",
       verify_options, false, verify_command},
      {"help", "print the module's help text (this tool's own usage is zev-host --help)",
       help_options, true, help_command, "help"},
  };
  return table;
}

}  // namespace zev::tool
