/*
 * Runs a module over a grid of tracks, hyperparameter sets and seeds, each run in a child process,
 * and turns the reports into tables, a summary, a plot and, on request, a comparison with an
 * earlier bench. bench_command checks the options, builds the Grid, reads the baseline, then hands
 * one request per run to run_children. Each result becomes a JSON row, and write_outputs sorts the
 * rows and writes the files. merge_command starts no runs: it joins the stored rows of a grid's
 * parts and ends in the same write_outputs. The link between the steps is the run's index in the
 * grid, from which track, set, seed and part are computed.
 */
#include "bench.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <fmt/ranges.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "instance.hpp"
#include "run_child.hpp"
#include "zev/host/safe_file.hpp"

namespace zev::tool {
namespace {

using Clock = std::chrono::steady_clock;

// Runs in one grid at most: a typo such as --seeds 1-100000000 is refused rather than started.
constexpr std::size_t kMaxRuns = 1'000'000;
// Written into grid.json through identity() and checked first by Grid::from_json. Raising it makes
// folders written with the former number unusable for --merge and --baseline.
constexpr int kGridFormat = 1;

// Strict on purpose of its callers' messages: std::from_chars skips no blanks and takes no sign
// for an unsigned type, and the whole text must be consumed. So "", " 5", "+5", "5x" and a number
// beyond 64 bits are refused, while "007" is 7.
std::uint64_t parse_decimal(const std::string& text, const std::string& what) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw InputError(fmt::format("{}: '{}' is not a decimal number from 0 to {}", what, text,
                                 std::numeric_limits<std::uint64_t>::max()));
  }
  return value;
}

// "1-100", "3", "1,5,9-12": decimal seeds and ranges, in the order given, each seed once.
std::vector<std::uint64_t> parse_seeds(const std::string& text) {
  std::vector<std::uint64_t> seeds;
  // Drops repeats but leaves the order alone: "3,1-4" gives 3, 1, 2, 4. A seed kept twice would
  // put two runs with the same track, set and seed into the grid.
  std::set<std::uint64_t> seen;
  std::stringstream items(text);
  std::string item;
  const std::string what = "--seeds '" + text + "'";
  // An empty item in the middle, as in "1,,2", reaches parse_decimal and is refused there. A
  // trailing comma yields no item at all, which is why the end of the text is tested separately
  // after the loop.
  while (std::getline(items, item, ',')) {
    const std::size_t dash = item.find('-');
    // Without a dash, substr(0, npos) is the whole item. With "1-2-3" the split is at the first
    // dash and the rest, "2-3", is refused as a number.
    const std::uint64_t first = parse_decimal(item.substr(0, dash), what);
    const std::uint64_t last =
        dash == std::string::npos ? first : parse_decimal(item.substr(dash + 1), what);
    if (last < first) throw InputError(fmt::format("{}: the range {} runs backwards", what, item));
    // Written as a difference because last - first + 1 would wrap to 0 for the full 64-bit range.
    // 0-999999 is exactly a million seeds and passes; 0-1000000 does not.
    if (last - first >= kMaxRuns)
      throw InputError(fmt::format("{}: more than {} seeds", what, kMaxRuns));
    // The loop ends by the equality test at its bottom, not by s <= last, which would hold forever
    // when last is the largest 64-bit value.
    for (std::uint64_t s = first;; ++s) {
      if (seen.insert(s).second) seeds.push_back(s);
      // The range test above bounds one item; this one bounds the distinct seeds of the whole
      // list, before a long list of ranges can fill the memory.
      if (seeds.size() > kMaxRuns)
        throw InputError(fmt::format("{}: more than {} seeds", what, kMaxRuns));
      if (s == last) break;
    }
  }
  if (seeds.empty() || text.ends_with(",")) {
    throw InputError(what + ": expected decimal seeds and ranges such as 1-100 or 1,5,9-12");
  }
  return seeds;
}

Json parse_hyperparameter_object(const std::string& text, const std::string& where) {
  // With exceptions off, bad syntax gives a discarded value, which is not an object either. The
  // one test below therefore catches both broken JSON and JSON of another type.
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) throw InputError(where + ": expected a JSON object, got '" + text + "'");
  return value;
}

// Each --hyperparameters value is a JSON object, or else names a file of them, one a line
// (blank lines and lines starting with # are skipped). None given: one run without any.
std::vector<Json> parse_hyperparameter_sets(const std::vector<std::string>& values) {
  // Sets stay in the order given, inline ones and those from files mixed, because a run's index is
  // computed from the position of its set.
  std::vector<Json> sets;
  for (const std::string& value : values) {
    const std::size_t first = value.find_first_not_of(" \t\r\n");
    // The first character that is not blank decides: an opening brace means JSON on the command
    // line, anything else is taken as a path.
    if (first != std::string::npos && value[first] == '{') {
      sets.push_back(parse_hyperparameter_object(value, "--hyperparameters"));
      continue;
    }
    std::ifstream in(value);
    // Opening a directory as a stream can succeed on Linux and only fail on reading, which would
    // look like an empty file, hence the separate test.
    if (value.empty() || !in || std::filesystem::is_directory(value)) {
      throw InputError("--hyperparameters '" + value +
                       "': neither a JSON object nor a file that can be read");
    }
    std::string line;
    // The number also counts skipped lines, so the error message gives the line as an editor shows
    // it.
    for (int number = 1; std::getline(in, line); ++number) {
      const std::size_t start = line.find_first_not_of(" \t\r");
      if (start == std::string::npos || line[start] == '#') continue;
      sets.push_back(parse_hyperparameter_object(line, fmt::format("{} line {}", value, number)));
    }
  }
  // A null entry stands for a run without hyperparameters and keeps the list non-empty, which the
  // index arithmetic of Grid needs. bench_command leaves the option out for it and the tables
  // print "(none)". Files with nothing but blank lines and # lines end here too.
  if (sets.empty()) sets.push_back(nullptr);
  return sets;
}

// A 64-bit FNV-1a digest of the module's file: parts of one grid must run the same module,
// wherever it lies on each machine.
std::string file_digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError("--module " + path + ": cannot open the file");
  std::uint64_t h = 0xcbf29ce484222325ull;
  char buf[65536];
  // The last block is usually shorter than the buffer, so read() reports failure although bytes
  // arrived; gcount() keeps them in the digest. The next attempt reads nothing and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      // FNV-1a takes the exclusive or first and multiplies after, modulo 2^64. Without the cast, a
      // byte from 0x80 up could be sign-extended where char is signed and change the upper bits of
      // h.
      h = (h ^ static_cast<unsigned char>(buf[i])) * 0x100000001b3ull;
    }
  }
  // Padded to 16 digits, so a digest with leading zeros keeps its length; it is compared as text.
  return fmt::format("{:016x}", h);
}

// The grid: what is run, and which part of it this bench runs. Its JSON form is grid.json.
struct Grid {
  // The two paths are kept for the report and for starting runs, but identity() leaves them out;
  // the module counts there by its digest.
  std::string module, module_digest, device_module;
  // The --seeds text as typed, used only for display. "1-3" and "1,2,3" give equal seeds and so
  // the same grid.
  std::string seeds_text;
  std::vector<std::uint64_t> seeds;
  std::vector<std::string> tracks;
  std::vector<Json> hyperparameters;
  // Unset means the option is not passed to the runs. In JSON that is null, which keeps it
  // distinct from a budget of 0.
  std::optional<std::int64_t> fuel, gpu_fuel;
  bool optimal = false;
  std::optional<double> timeout;
  // The defaults, part 0 of 1, make in_shard() true for each run.
  std::size_t shard_index = 0, shard_count = 1;

  std::size_t configurations() const { return tracks.size() * hyperparameters.size(); }
  // Runs are numbered from 0 to size() - 1 over the whole grid, whichever part is being run.
  std::size_t size() const { return configurations() * seeds.size(); }
  // Grid order: track, then hyperparameter set, then seed.
  std::size_t configuration_of(std::size_t run) const { return run / seeds.size(); }
  // Seeds vary fastest, then sets, then tracks. With 2 tracks, 3 sets and 10 seeds, run 47 is
  // configuration 47 / 10 = 4, so track 4 / 3 = 1, set 4 % 3 = 1 and seed 47 % 10 = 7, all counted
  // from 0. The divisions need non-empty lists, which the parsers and from_json ensure.
  const std::string& track_of(std::size_t run) const {
    return tracks[configuration_of(run) / hyperparameters.size()];
  }
  const Json& hyperparameters_of(std::size_t run) const {
    return hyperparameters[configuration_of(run) % hyperparameters.size()];
  }
  std::uint64_t seed_of(std::size_t run) const { return seeds[run % seeds.size()]; }
  // Part K of N takes every N-th run from the K-th: each part gets a share of each configuration.
  bool in_shard(std::size_t run) const { return run % shard_count == shard_index; }

  // What makes two grids the same grid (parts of one, or a baseline): all but the part.
  Json identity() const {
    // Lists are compared element by element, so the same seeds or tracks in another order make
    // another grid. They have to: the order decides which run an index means.
    return Json{{"format", kGridFormat},
                {"module_digest", module_digest},
                {"seeds", seeds},
                {"tracks", tracks},
                {"hyperparameters", hyperparameters},
                {"fuel", fuel ? Json(*fuel) : Json(nullptr)},
                {"gpu_fuel", gpu_fuel ? Json(*gpu_fuel) : Json(nullptr)},
                {"optimal", optimal},
                {"timeout_seconds", timeout ? Json(*timeout) : Json(nullptr)}};
  }
  // Adds what describes this bench but does not tell grids apart. "runs" is the size of the whole
  // grid even for a part, and from_json does not read it back.
  Json json() const {
    Json j = identity();
    j["module"] = module;
    j["device_module"] = device_module;
    j["seeds_text"] = seeds_text;
    j["runs"] = size();
    j["shard"] = Json{{"index", shard_index}, {"count", shard_count}};
    return j;
  }
  static Grid from_json(const Json& j, const std::string& where) {
    try {
      // Tested before the other keys, so that a file in another format gets this message and not
      // one about a missing key.
      if (j.at("format") != kGridFormat) throw InputError(where + ": a grid of another format");
      Grid g;
      g.module = j.at("module");
      g.module_digest = j.at("module_digest");
      g.device_module = j.at("device_module");
      g.seeds_text = j.at("seeds_text");
      g.seeds = j.at("seeds").get<std::vector<std::uint64_t>>();
      g.tracks = j.at("tracks").get<std::vector<std::string>>();
      g.hyperparameters = j.at("hyperparameters").get<std::vector<Json>>();
      if (!j.at("fuel").is_null()) g.fuel = j.at("fuel").get<std::int64_t>();
      if (!j.at("gpu_fuel").is_null()) g.gpu_fuel = j.at("gpu_fuel").get<std::int64_t>();
      g.optimal = j.at("optimal").get<bool>();
      if (!j.at("timeout_seconds").is_null()) g.timeout = j.at("timeout_seconds").get<double>();
      g.shard_index = j.at("shard").at("index");
      g.shard_count = j.at("shard").at("count");
      // The index arithmetic divides by the number of seeds, of sets and of parts. A hand-edited
      // or damaged file is stopped here, before a division by zero or an index outside the lists.
      if (g.seeds.empty() || g.tracks.empty() || g.hyperparameters.empty() || g.shard_count == 0 ||
          g.shard_index >= g.shard_count) {
        throw InputError(where + ": an empty grid or a part outside it");
      }
      return g;
    } catch (const Json::exception& e) {
      // A missing key or a value of the wrong type throws from the JSON library; it becomes an
      // input error that names the folder or option at fault.
      throw InputError(where + ": not a bench grid (" + e.what() + ")");
    }
  }
  std::string describe() const {
    return fmt::format("{} seed{} ({}) x {} track{} x {} hyperparameter set{}", seeds.size(),
                       seeds.size() == 1 ? "" : "s", seeds_text, tracks.size(),
                       tracks.size() == 1 ? "" : "s", hyperparameters.size(),
                       hyperparameters.size() == 1 ? "" : "s");
  }
};

// Parts count from 0: "0/4" to "3/4" are valid, "4/4" and "0/0" are not. "1/2/3" splits at the
// first slash and fails because "2/3" is not a number.
std::pair<std::size_t, std::size_t> parse_shard(const std::string& text) {
  const std::size_t slash = text.find('/');
  const std::string what = "--shard '" + text + "'";
  if (slash == std::string::npos) throw InputError(what + ": expected K/N, part K (0 to N-1) of N");
  const std::uint64_t k = parse_decimal(text.substr(0, slash), what);
  const std::uint64_t n = parse_decimal(text.substr(slash + 1), what);
  if (n == 0 || k >= n) throw InputError(what + ": expected K/N with K from 0 to N-1");
  return {k, n};
}

Json read_json_file(const std::filesystem::path& path, const std::string& what) {
  std::ifstream in(path);
  if (!in) throw InputError(what + ": cannot open " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  // Accepts JSON of any type. The shape is left to Grid::from_json, whose at() calls throw on
  // anything that is not the expected object.
  Json j = Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) throw InputError(what + ": " + path.string() + " is not JSON");
  return j;
}

std::vector<Json> read_rows(const std::filesystem::path& path, const std::string& what) {
  std::ifstream in(path);
  if (!in) throw InputError(what + ": cannot open " + path.string());
  std::vector<Json> rows;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty()) continue;
    Json row = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    // Requires the columns that place and group a row. contains() has to come before each [] here,
    // because [] on a non-const object would insert a missing key as null. A negative index is
    // refused as it is not unsigned; merge_command reads it as a std::size_t.
    if (!row.is_object() || !row.contains("index") || !row["index"].is_number_unsigned() ||
        !row.contains("track") || !row["track"].is_string() || !row.contains("outcome") ||
        !row["outcome"].is_string()) {
      throw InputError(
          fmt::format("{}: {} line {} is not a result row", what, path.string(), number));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// --- One row of the results. ---

const char* const kColumns[] = {"index",
                                "seed",
                                "track",
                                "hyperparameters",
                                "outcome",
                                "status",
                                "average_distance",
                                "optimal_distance",
                                "gap",
                                "fuel_budget",
                                "fuel_used",
                                "gpu_fuel_used",
                                "signature",
                                "peak_memory",
                                "elapsed_seconds",
                                "device",
                                "visible_devices",
                                "error"};

// The index is the run's place in the grid, not in the list of requests, which differ when only a
// part is run. Track, set and seed are looked up from it instead of being taken from the child's
// report.
Json make_row(const Grid& grid, std::size_t index, const RunResult& run) {
  const RunFigures f = figures_of(run);
  const Json& r = run.report;
  Json row;
  row["index"] = index;
  row["seed"] = grid.seed_of(index);
  row["track"] = grid.track_of(index);
  row["hyperparameters"] = grid.hyperparameters_of(index);
  // A report without an outcome counts as a failure of the host, so outcome_of() makes the bench
  // fail rather than letting the run pass as a result of the module.
  row["outcome"] = r.value("outcome", "host_failure");
  row["status"] = run.status;
  row["average_distance"] = f.average_distance;
  row["optimal_distance"] = f.optimal_distance;
  row["gap"] = f.gap;
  row["fuel_budget"] = f.fuel_budget;
  row["fuel_used"] = f.fuel_used;
  row["gpu_fuel_used"] = f.gpu_fuel_used;
  row["signature"] = f.signature;
  row["peak_memory"] = f.memory["peak"];
  row["elapsed_seconds"] = f.elapsed_seconds;
  // The device the run reported (its UUID), and what it was given to see only that one.
  const Json device = r.contains("device") ? r["device"] : Json(nullptr);
  // The report may have no device, or a null one, so the type is tested before the UUID is looked
  // up.
  row["device"] = device.is_object() && device.contains("uuid") ? device["uuid"] : Json(nullptr);
  row["visible_devices"] = run.device ? Json(*run.device) : Json(nullptr);
  row["error"] = r.contains("error") ? r["error"] : Json(nullptr);
  return row;
}

// Null becomes an empty field, a string is written without JSON quotes and anything else as its
// JSON text.
std::string csv_field(const Json& v) {
  std::string text = v.is_null() ? "" : v.is_string() ? v.get<std::string>() : v.dump();
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  // Quotes are doubled inside a quoted field, as CSV readers expect. The set {"a":1} contains
  // quotes and is written as "{""a"":1}".
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string results_csv(const std::vector<Json>& rows) {
  std::string out;
  for (const char* c : kColumns) out += std::string(out.empty() ? "" : ",") + c;
  out += "\n";
  for (const Json& row : rows) {
    std::string line;
    // A row of a part written by an older tool may lack the newer columns: empty there.
    for (const char* c : kColumns) {
      // An empty line is the sign that no comma is needed yet. That works because the first column
      // is the index, which make_row sets and read_rows requires, so the first field has text.
      line += (line.empty() ? "" : ",") + csv_field(row.contains(c) ? row[c] : Json(nullptr));
    }
    out += line + "\n";
  }
  return out;
}

// dump() without an indent puts a row on one line and escapes line breaks inside strings.
// read_rows depends on that, as it parses line by line.
std::string results_jsonl(const std::vector<Json>& rows) {
  std::string out;
  for (const Json& row : rows) out += row.dump() + "\n";
  return out;
}

// --- The summary. ---

struct Stats {
  // Tells "no values" from a true 0: the figures below stay 0 when n is 0, and the summary prints
  // dashes then.
  std::size_t n = 0;
  double median = 0, mean = 0, p95 = 0;
};

// Takes a copy because it sorts. For {10, 1, 3, 2} the median is (2 + 3) / 2 = 2.5, the mean 4,
// and the rank for p95 is ceil(3.8) = 4, so p95 is 10.
Stats stats_of(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  for (double x : v) s.mean += x;
  s.mean /= static_cast<double>(v.size());
  // Nearest rank: the smallest value with at least 95 % of the values at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(v.size())));
  // Ranks count from 1, positions from 0. Below 20 values the rank equals the number of values, so
  // p95 is simply the largest; with 20 it is the 19th.
  s.p95 = v[std::max<std::size_t>(rank, 1) - 1];
  return s;
}

// The quality of a run, lower is better: the gap to the optimum where known, else the distance.
const char* quality_key(const std::vector<Json>& rows) {
  // One row with a known gap switches the whole table to gaps. Rows without one then add nothing
  // to the quality figures, so distances and gaps are not mixed in one column.
  for (const Json& row : rows) {
    if (row["gap"].is_number()) return "gap";
  }
  return "average_distance";
}

// Built from the row's own content, not its index, so rows of a baseline and of this bench can be
// matched by the same text.
std::string configuration_key(const Json& row) {
  return row["track"].get<std::string>() + "\n" + row["hyperparameters"].dump();
}

// Per configuration: the rows in grid order, and the figures of its successful runs.
struct Configuration {
  std::string track;
  Json hyperparameters;
  // Points into the vector given to configurations_of, which must outlive this object and must not
  // be resized or sorted meanwhile.
  std::vector<const Json*> rows;
  // Counts the runs of each outcome, failed ones included; the map lists them by name in the
  // summary.
  std::map<std::string, std::size_t> outcomes;
  std::vector<double> values(const char* key) const {
    std::vector<double> v;
    for (const Json* row : rows) {
      // Failed runs and null figures are left out, so the lists for two keys of one configuration
      // may differ in length and must not be paired by position.
      if ((*row)["outcome"] == "success" && (*row)[key].is_number())
        v.push_back((*row)[key].get<double>());
    }
    return v;
  }
};

std::vector<Configuration> configurations_of(const std::vector<Json>& rows) {
  std::vector<Configuration> out;
  // Maps a key to a position in out. Positions stay valid while out grows, where pointers to its
  // elements would not.
  std::map<std::string, std::size_t> position;
  for (const Json& row : rows) {
    const std::string key = configuration_key(row);
    // Adds the key only if it is new, with the position the next element will get. Configurations
    // thus come out in the order of their first row, which is grid order once write_outputs has
    // sorted the rows.
    auto [it, added] = position.emplace(key, out.size());
    if (added) out.push_back({row["track"], row["hyperparameters"], {}, {}});
    Configuration& c = out[it->second];
    c.rows.push_back(&row);
    ++c.outcomes[row["outcome"].get<std::string>()];
  }
  return out;
}

// Also forms part of the key of a configuration in the comparison's JSON, so changing the text
// changes the report's keys.
std::string hyperparameters_text(const Json& h) { return h.is_null() ? "(none)" : h.dump(); }

// Whole numbers below 1e15 are printed in full, so fuel figures that differ in the last digit stay
// distinguishable: 1234567 is not shortened to 1.23457e+06. Other values get six significant
// digits, so 1234.5678 becomes 1234.57.
std::string number_text(double x) {
  if (x == std::floor(x) && std::fabs(x) < 1e15) return fmt::format("{:.0f}", x);
  return fmt::format("{:.6g}", x);
}

// The caller sorts the rows first. `how` is the phrase that ends the opening sentence: how many
// runs went at once and how long it took, or how many parts were joined.
std::string summary_markdown(const Grid& grid, const std::vector<Json>& rows,
                             const std::string& how) {
  const char* quality = quality_key(rows);
  const std::string quality_name = std::string(quality) == "gap" ? "gap" : "distance";
  std::string md = fmt::format("# zev-host bench: {}\n\n", grid.module);
  md += fmt::format("{} runs: {}; fuel budget {}; {}.\n", rows.size(), grid.describe(),
                    grid.fuel ? std::to_string(*grid.fuel) : "the module's own", how);
  md += fmt::format(
      "Figures over the successful runs: median / mean / 95th percentile (nearest rank); time is "
      "the entry_point call in seconds.\n\n");
  md += fmt::format(
      "| track | hyperparameters | runs | outcomes | {0} median | {0} mean | {0} p95 "
      "| fuel median | fuel mean | fuel p95 | time median | time mean | time p95 |\n",
      quality_name);
  md += "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Configuration& c : configurations_of(rows)) {
    std::string outcomes;
    for (const auto& [name, count] : c.outcomes) {
      outcomes += fmt::format("{}{} {}", outcomes.empty() ? "" : ", ", name, count);
    }
    // Fills three table cells at a time. A configuration without a successful run gets three
    // dashes, so the row still has the 13 columns of the heading. Negative digits select
    // number_text, used for fuel, which should not be cut to fixed decimals.
    auto cells = [](const Stats& s, int digits) {
      if (s.n == 0) return std::string("- | - | -");
      if (digits < 0)
        return fmt::format("{} | {} | {}", number_text(s.median), number_text(s.mean),
                           number_text(s.p95));
      return fmt::format("{:.{}f} | {:.{}f} | {:.{}f}", s.median, digits, s.mean, digits, s.p95,
                         digits);
    };
    md += fmt::format("| {} | `{}` | {} | {} | {} | {} | {} |\n", c.track,
                      hyperparameters_text(c.hyperparameters), c.rows.size(), outcomes,
                      cells(stats_of(c.values(quality)), 6),
                      cells(stats_of(c.values("fuel_used")), -1),
                      cells(stats_of(c.values("elapsed_seconds")), 3));
  }
  return md;
}

// --- The comparison with a baseline. ---

// Mann-Whitney U test, normal approximation with the tie correction: the |z| of the difference
// between two samples of times. Above 1.96 the difference exceeds the noise at the 5 % level.
double mann_whitney_z(const std::vector<double>& a, const std::vector<double>& b) {
  const double n1 = static_cast<double>(a.size()), n2 = static_cast<double>(b.size());
  if (a.empty() || b.empty()) return 0;
  // Each value is tagged with its sample, 0 for a and 1 for b, so that both can be ranked
  // together. The tag also takes part in the sort, but only among equal values, which share one
  // rank anyway.
  std::vector<std::pair<double, int>> all;
  for (double x : a) all.emplace_back(x, 0);
  for (double x : b) all.emplace_back(x, 1);
  std::sort(all.begin(), all.end());
  double rank_sum_a = 0, ties = 0;
  // Each pass handles one group of equal values, from i up to but not including j. Equal values at
  // positions 1 and 2 would hold ranks 2 and 3, and both get 2.5.
  for (std::size_t i = 0; i < all.size();) {
    std::size_t j = i;
    while (j < all.size() && all[j].first == all[i].first) ++j;
    const double rank = (static_cast<double>(i + j) + 1) / 2;  // ranks i+1 .. j, averaged
    const double t = static_cast<double>(j - i);
    // A group of one adds 0, a pair adds 6. The sum lowers the variance below, since ties leave
    // fewer ways to order the values.
    ties += t * t * t - t;
    for (std::size_t k = i; k < j; ++k) {
      if (all[k].second == 0) rank_sum_a += rank;
    }
    i = j;
  }
  // Without ties, U counts the pairs in which the value of a is the larger. For a = {1, 2, 3} and
  // b = {4, 5, 6} the rank sum is 6 and U is 0, where 4.5 is expected. The variance is 9 / 12 * 7
  // = 5.25, so |z| is about 1.964, just over the limit. Two runs against two, fully apart and
  // without ties, reach only about 1.55.
  const double u = rank_sum_a - n1 * (n1 + 1) / 2;
  const double n = n1 + n2;
  const double variance = n1 * n2 / 12 * ((n + 1) - ties / (n * (n - 1)));
  // When all values are equal, the tie term equals n + 1 and the variance is 0. No difference can
  // be shown then, and the division below must be avoided. Rounding may also leave a tiny negative
  // value.
  if (variance <= 0) return 0;
  return std::fabs(u - n1 * n2 / 2) / std::sqrt(variance);
}

std::string percent_change(double before, double after) {
  // Equality is tested first, so 0 to 0 is "0 %" while 0 to any other value is "new", as a
  // percentage of 0 has no meaning. 200 to 150 gives "-25.00 %".
  if (before == after) return "0 %";
  if (before == 0) return "new";
  return fmt::format("{:+.2f} %", 100 * (after - before) / before);
}

// The same figures in two forms: json goes into the session's report, markdown is appended to
// summary.md.
struct Comparison {
  Json json;  // by configuration: "TRACK HYPERPARAMETERS"
  std::string markdown;
};

Comparison compare_with_baseline(const std::vector<Json>& rows,
                                 const std::vector<Json>& before_rows,
                                 const std::string& baseline_dir) {
  // Chosen from the new rows alone; the baseline's rows are then read under the same key, so both
  // sides show the same kind of figure.
  const char* quality = quality_key(rows);
  const char* quality_name = std::string(quality) == "gap" ? "gap" : "distance";
  std::map<std::string, const Json*> before_by_run;
  for (const Json& row : before_rows) {
    // The seed completes the key, so a run is compared with the run of the same track, set and
    // seed. The pointers refer to before_rows, which must stay unchanged while the map is used.
    before_by_run[configuration_key(row) + "\n" + row["seed"].dump()] = &row;
  }
  Comparison out;
  out.json = Json::object();
  out.markdown = fmt::format(
      "\n## Against the baseline {}\n\nFuel and {} are exact: any difference is a change. Time "
      "differs from run to run; a change of the median is marked when a Mann-Whitney test "
      "puts it beyond the noise (|z| > 1.96, 5 %).\n\n"
      "| track | hyperparameters | runs compared | fuel median | fuel change | runs with other "
      "fuel "
      "| {} median | {} change | runs with other {} | time median | time change | time beyond "
      "noise |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|---|\n",
      baseline_dir, quality_name, quality_name, quality_name, quality_name);
  for (const Configuration& c : configurations_of(rows)) {
    std::vector<double> fuel[2], value[2], time[2];
    std::size_t compared = 0, fuel_differs = 0, value_differs = 0;
    for (const Json* row : c.rows) {
      const auto it = before_by_run.find(configuration_key(*row) + "\n" + (*row)["seed"].dump());
      // A baseline need not hold each run: it may have been interrupted, or be another part of the
      // grid, since identity() ignores the part. Runs without a counterpart are left out of every
      // figure here, on both sides.
      if (it == before_by_run.end()) continue;
      const Json* pair[2] = {it->second, row};
      ++compared;
      // Compares the JSON values, so a number against null counts as a difference and two nulls do
      // not. Fuel and quality are expected to repeat exactly, so no tolerance is allowed.
      if ((*pair[0])["fuel_used"] != (*pair[1])["fuel_used"]) ++fuel_differs;
      if ((*pair[0])[quality] != (*pair[1])[quality]) ++value_differs;
      for (int side = 0; side < 2; ++side) {
        const Json& r = *pair[side];
        // Fuel and quality are taken from runs of any outcome, time only from successful ones. The
        // medians here can therefore differ from those in the summary table, which uses successful
        // runs only.
        if (r["fuel_used"].is_number()) fuel[side].push_back(r["fuel_used"].get<double>());
        if (r[quality].is_number()) value[side].push_back(r[quality].get<double>());
        if (r["outcome"] == "success" && r["elapsed_seconds"].is_number()) {
          time[side].push_back(r["elapsed_seconds"].get<double>());
        }
      }
    }
    const Stats f0 = stats_of(fuel[0]), f1 = stats_of(fuel[1]);
    const Stats v0 = stats_of(value[0]), v1 = stats_of(value[1]);
    const Stats t0 = stats_of(time[0]), t1 = stats_of(time[1]);
    // The two samples are tested as groups, not run by run, so they may differ in length when a
    // run succeeded on one side only. An empty side gives 0 and is not marked.
    const double z = mann_whitney_z(time[0], time[1]);
    const bool beyond_noise = z > 1.96;
    out.json[c.track + " " + hyperparameters_text(c.hyperparameters)] =
        Json{{"runs_compared", compared},
             {"fuel_median", {{"before", f0.median}, {"after", f1.median}}},
             {"runs_with_other_fuel", fuel_differs},
             {std::string(quality) + "_median", {{"before", v0.median}, {"after", v1.median}}},
             {std::string("runs_with_other_") + quality, value_differs},
             {"time_median", {{"before", t0.median}, {"after", t1.median}}},
             {"time_z", z},
             {"time_beyond_noise", beyond_noise}};
    out.markdown += fmt::format(
        "| {} | `{}` | {} | {} → {} | {} | {} | {:.6f} → {:.6f} | {} | {} | {:.3f} → {:.3f} | {} | "
        "{} |\n",
        c.track, hyperparameters_text(c.hyperparameters), compared, number_text(f0.median),
        number_text(f1.median), percent_change(f0.median, f1.median), fuel_differs, v0.median,
        v1.median, percent_change(v0.median, v1.median), value_differs, t0.median, t1.median,
        percent_change(t0.median, t1.median),
        beyond_noise ? fmt::format("yes (z = {:.2f})", z) : fmt::format("no (z = {:.2f})", z));
  }
  return out;
}

// --- The plot, drawn by matplotlib through the script beside this program. ---

std::string plot_script() {
  char buf[4096];
  // readlink does not end the text with a zero byte, so the string is built from the returned
  // length. The link leads to the program's real file, so a start through a symbolic link still
  // finds the script beside it.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    const std::filesystem::path beside =
        std::filesystem::path(std::string(buf, static_cast<std::size_t>(n))).parent_path() /
        "bench_plot.py";
    if (std::filesystem::exists(beside)) return beside.string();
  }
#ifdef ZEV_BENCH_PLOT_SCRIPT
  // The path set when the program was built is the fallback, used when no script lies beside the
  // program.
  return ZEV_BENCH_PLOT_SCRIPT;
#else
  return "";
#endif
}

// Draws plot.svg and plot.png; the reason when it could not.
std::optional<std::string> draw_plot(const std::filesystem::path& dir, const std::string& title) {
  const std::string script = plot_script();
  if (script.empty()) return "the plotting script bench_plot.py was not found beside zev-host";
  const std::string jsonl = (dir / "results.jsonl").string();
  const std::string svg = (dir / "plot.svg").string();
  const std::string png = (dir / "plot.png").string();
  // Collects what the script prints. It is deleted after a success and kept after a failure, when
  // the returned reason points to it.
  const std::string log = (dir / "plot.log").string();
  const pid_t pid = fork();
  if (pid < 0) return "cannot start python3";
  if (pid == 0) {
    // O_NOFOLLOW refuses a symbolic link under the log's name. The descriptor itself closes on
    // exec, but the copies made by dup2 do not carry that flag and stay open as the script's
    // output. Without a log the script still runs and prints where this program does.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    // Agg draws into memory, so matplotlib needs no display.
    setenv("MPLBACKEND", "Agg", 1);
    // Debian's python3 first: python3-matplotlib is installed for it, whatever else is on PATH.
    for (const char* python : {"/usr/bin/python3", "python3"}) {
      // execvp returns only when the interpreter could not be started, and the loop then tries the
      // next name. The script receives results.jsonl, the SVG path, the PNG path and the title, in
      // that order; the array needs its closing null.
      execvp(python,
             std::array<char*, 7>{const_cast<char*>(python), const_cast<char*>(script.c_str()),
                                  const_cast<char*>(jsonl.c_str()), const_cast<char*>(svg.c_str()),
                                  const_cast<char*>(png.c_str()), const_cast<char*>(title.c_str()),
                                  nullptr}
                 .data());
    }
    // _exit and not exit: the child holds copies of the parent's output buffers and exit handlers,
    // and running them here would print or clean up twice. The parent sees 127 as a failed plot.
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; without the retry the status would
  // be read too early.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::filesystem::remove(log);
    return std::nullopt;
  }
  return "python3 " + script + " failed (python3-matplotlib missing?); see " + log;
}

// --- Progress. ---

class Progress {
 public:
  // Whether stderr is a terminal is settled once. On a terminal a single line is redrawn in place;
  // otherwise, as in a log file, each finished run prints its own line.
  Progress(std::size_t total)
      : total_(total), tty_(isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}

  void run_done(const Json& row) {
    ++done_;
    if (row["outcome"] != "success") ++failed_;
    if (tty_) {
      draw();
      return;
    }
    fmt::print(stderr,
               "zev-host: bench {}/{}: seed {} track {} hyperparameters {}: {}, fuel {}, {} s\n",
               done_, total_, row["seed"].dump(), row["track"].get<std::string>(),
               hyperparameters_text(row["hyperparameters"]), row["outcome"].get<std::string>(),
               row["fuel_used"].is_null() ? "-" : row["fuel_used"].dump(),
               row["elapsed_seconds"].is_number()
                   ? fmt::format("{:.2f}", row["elapsed_seconds"].get<double>())
                   : std::string("-"));
  }
  // Lets the clock move on while no run ends. It prints nothing when stderr is not a terminal, so
  // a log is not filled with repeats.
  void tick() {
    if (tty_) draw();
  }
  // The bar is drawn without a line break; this one keeps later messages off its line.
  void end() {
    if (tty_) fmt::print(stderr, "\n");
  }

 private:
  static std::string clock(double seconds) {
    // Rounds to the nearest second: 65.4 gives "1:05" and 3725 gives "1:02:05".
    const auto s = static_cast<long>(seconds + 0.5);
    return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60)
                     : fmt::format("{}:{:02}", s / 60, s % 60);
  }
  void draw() {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    constexpr std::size_t kWidth = 30;
    // Multiplies before dividing, as done_ / total_ in whole numbers would be 0 until the end. 7
    // of 20 runs fill 30 * 7 / 20 = 10 places. A part may hold no runs, and then the bar is full
    // instead of dividing by zero.
    const std::size_t filled = total_ == 0 ? kWidth : kWidth * done_ / total_;
    // Projects the time elapsed per finished run, which already reflects how many go at once: 10
    // of 40 runs in 60 s leave 30 * 6 s, shown as 3:00. Before the first run ends there is nothing
    // to project from.
    const std::string estimate =
        done_ == 0
            ? "?"
            : clock(elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_));
    // Returns to the start of the line and clears it, so that a shorter text leaves no remains of
    // the longer one before it.
    fmt::print(stderr, "\r\x1b[K[{}{}] {}/{} runs{}  elapsed {}  left ~{}",
               std::string(filled, '#'), std::string(kWidth - filled, '.'), done_, total_,
               failed_ ? fmt::format(" ({} not success)", failed_) : std::string(), clock(elapsed),
               estimate);
    std::fflush(stderr);
  }

  std::size_t total_, done_ = 0, failed_ = 0;
  bool tty_;
  Clock::time_point start_;
};

// --- Writing the outputs. ---

void write_text(const OutputFolder& out, const char* name, const std::string& text) {
  zev::host::write_file_atomically((out / name).string(), text);
}

// The rows of --baseline, refused unless it is a bench of the same grid (its module, budget and
// time limit may differ: they are what is compared). Read before anything runs.
std::vector<Json> baseline_rows(const Grid& grid, const std::string& dir) {
  const std::filesystem::path base = dir;
  if (!std::filesystem::is_directory(base))
    throw InputError("--baseline " + dir + ": not a directory");
  const Grid before =
      Grid::from_json(read_json_file(base / "grid.json", "--baseline"), "--baseline " + dir);
  Json mine = grid.identity(), theirs = before.identity();
  for (const char* free_key : {"module_digest", "fuel", "gpu_fuel", "timeout_seconds"}) {
    mine.erase(free_key);
    theirs.erase(free_key);
  }
  // What must match after the removals is the format, the seeds, tracks and sets in their order,
  // and whether optimal distances were computed. The part is not compared.
  if (mine != theirs) {
    throw InputError("--baseline " + dir + ": a bench of another grid (" + before.describe() +
                     ", not " + grid.describe() + ")");
  }
  return read_rows(base / "results.jsonl", "--baseline");
}

// Writes the table, the summary, the comparison and the plot, and fills the report.
void write_outputs(const OutputFolder& out, const Grid& grid, std::vector<Json>& rows,
                   const std::string& how, const std::optional<std::vector<Json>>& baseline,
                   const Options& o, Session& s) {
  // Rows arrive in the order the runs ended, or part by part from a merge. The tables and the
  // grouping by configuration rely on grid order, so this comes before anything is written.
  std::sort(rows.begin(), rows.end(),
            [](const Json& a, const Json& b) { return a["index"] < b["index"]; });
  write_text(out, "grid.json", grid.json().dump(2) + "\n");
  // Must be written before draw_plot is called, as the script reads its data from this file.
  write_text(out, "results.jsonl", results_jsonl(rows));
  write_text(out, "results.csv", results_csv(rows));
  std::string summary = summary_markdown(grid, rows, how);
  if (baseline) {
    // The baseline's rows exist only when --baseline was given, as both callers build them from
    // that option, so baseline_dir has a value here.
    const Comparison c = compare_with_baseline(rows, *baseline, *o.baseline_dir);
    summary += c.markdown;
    s.report["baseline"] = Json{{"dir", *o.baseline_dir}, {"configurations", c.json}};
  }
  write_text(out, "summary.md", summary);
  const std::optional<std::string> plot_error = draw_plot(
      out.path(), fmt::format("{} ({})", std::filesystem::path(grid.module).filename().string(),
                              grid.describe()));
  std::map<std::string, std::size_t> outcomes;
  for (const Json& row : rows) ++outcomes[row["outcome"].get<std::string>()];
  s.report["out"] = out.path().string();
  s.report["runs"] = rows.size();
  s.report["outcomes"] = outcomes;
  Json files = {"results.csv", "results.jsonl", "summary.md", "grid.json"};
  if (!plot_error) {
    files.push_back("plot.svg");
    // The script's success is taken as proof of the SVG, while the PNG is listed only if it is
    // really there.
    if (std::filesystem::exists(out / "plot.png")) files.push_back("plot.png");
  } else {
    // A missing plot is reported but does not change the outcome of the bench; the tables are
    // complete without it.
    s.report["plot_error"] = *plot_error;
    fmt::print(stderr, "zev-host: no plot: {}\n", *plot_error);
  }
  s.report["files"] = files;
  s.report["summary"] = summary;
}

// Ends a bench whose runs include failures of the host's own (or the tool's input), which are
// no result of the module's.
Outcome outcome_of(const std::vector<Json>& rows, Session& s) {
  // Only these two outcomes make the bench fail. A run that ended in another way is a result about
  // the module, listed in the table, and the bench still counts as a success.
  std::size_t host_side = 0;
  for (const Json& row : rows) {
    if (row["outcome"] == "host_failure" || row["outcome"] == "bad_input") ++host_side;
  }
  if (host_side == 0) return Outcome::success;
  s.report["error"] = fmt::format("{} of {} runs failed on the host's side (see results.csv)",
                                  host_side, rows.size());
  return Outcome::host_failure;
}

// How many runs go at once, and on which devices. With GPUs, one worker per device (or
// `per_device` sharing each), so that runs do not compete for a device: --jobs is at most that.
// On the emulator the devices are the host's cores, so --jobs workers as asked, dealt over the
// emulated devices when there are several. A driver that cannot be counted binds nothing: the
// runs find out for themselves (and fail on the host's side without a device).
struct WorkerPlan {
  // The device list is either empty, and then the runs are not bound to a device, or has one entry
  // per worker.
  Workers workers;
  // Also true when the devices could not be determined. It decides whether runs get a share of the
  // host's threads.
  bool emulator = true;
  std::string note;  // for the line that starts the bench
};

WorkerPlan plan_workers(int jobs, int per_device, const DeviceSet& devices) {
  WorkerPlan plan;
  plan.workers.count = jobs;
  plan.emulator = !devices.known || devices.emulator;
  if (!devices.known || devices.count == 0) {
    plan.note = ", no device found";
    return plan;
  }
  if (!devices.emulator) {
    // With 2 devices, 3 per device and --jobs 8, at most 6 workers start, and the note says why. A
    // --jobs at or below the limit is used as given.
    const int most = devices.count * per_device;
    if (jobs > most) {
      plan.workers.count = most;
      plan.note = fmt::format(" (--jobs {}: at most {} per device with {} device{}; "
                              "--jobs-per-device N for more)",
                              jobs, per_device, devices.count, devices.count == 1 ? "" : "s");
    }
  } else if (devices.count == 1) {
    return plan;  // every run on the one device, as it would be anyway
  }
  // Deals the devices out in turn: 6 workers on 2 devices get 0, 1, 0, 1, 0, 1, so the load per
  // device differs by one worker at most.
  for (int w = 0; w < plan.workers.count; ++w) {
    plan.workers.devices.push_back(devices.visible_entry(w % devices.count));
  }
  // Appended, not assigned, because the note may already explain a lowered --jobs.
  plan.note += fmt::format(", on {} device{} (CUDA_VISIBLE_DEVICES {})", devices.count,
                           devices.count == 1 ? "" : "s",
                           fmt::format("{}", fmt::join(plan.workers.devices, ", ")));
  return plan;
}

Outcome merge_command(const Options& o, Session& s) {
  if (!o.out_dir) throw InputError("--merge needs --out DIR for the joined table");
  std::optional<Grid> grid;
  std::vector<bool> seen;
  std::vector<Json> rows;
  std::set<std::size_t> indexes;
  for (const std::string& dir : o.merge_dirs) {
    const Grid part =
        Grid::from_json(read_json_file(std::filesystem::path(dir) / "grid.json", "--merge " + dir),
                        "--merge " + dir);
    // The first folder sets the reference: the others must match its identity and its number of
    // parts. `seen` gets one entry per part, and part_index stays within it because from_json
    // checks the range.
    if (!grid) {
      grid = part;
      seen.assign(part.shard_count, false);
    } else if (part.identity() != grid->identity() || part.shard_count != grid->shard_count) {
      throw InputError(
          fmt::format("--merge {}: a part of another grid ({}, {} part{}; not {}, {} part{})", dir,
                      part.describe(), part.shard_count, part.shard_count == 1 ? "" : "s",
                      grid->describe(), grid->shard_count, grid->shard_count == 1 ? "" : "s"));
    }
    if (seen[part.shard_index]) {
      throw InputError(fmt::format("--merge {}: part {}/{} is given twice", dir, part.shard_index,
                                   part.shard_count));
    }
    seen[part.shard_index] = true;
    std::vector<Json> part_rows =
        read_rows(std::filesystem::path(dir) / "results.jsonl", "--merge " + dir);
    for (const Json& row : part_rows) {
      const std::size_t index = row["index"];
      // The order of the tests matters: an index is entered into the set only after it has proved
      // to lie in the grid and in this part. A repeated index makes insert report false and is
      // refused.
      if (index >= part.size() || !part.in_shard(index) || !indexes.insert(index).second) {
        throw InputError(
            fmt::format("--merge {}: run {} is not one of part {}/{}, or is there twice", dir,
                        index, part.shard_index, part.shard_count));
      }
    }
    rows.insert(rows.end(), part_rows.begin(), part_rows.end());
  }
  std::string missing;
  // Collects each missing part, so that one message names them all.
  for (std::size_t k = 0; k < seen.size(); ++k) {
    if (!seen[k]) missing += fmt::format("{}{}/{}", missing.empty() ? "" : ", ", k, seen.size());
  }
  if (!missing.empty()) throw InputError("--merge: the grid's parts " + missing + " are missing");
  // The indexes are unique and within the grid, so an equal count proves that each run is there
  // exactly once. A part that was interrupted has too few rows and is refused here.
  if (rows.size() != grid->size()) {
    throw InputError(
        fmt::format("--merge: the parts hold {} runs of the grid's {}", rows.size(), grid->size()));
  }
  // The joined table is the whole grid, so its grid.json says part 0 of 1, and the folder can
  // serve as a baseline like any full bench.
  grid->shard_index = 0;
  grid->shard_count = 1;
  OutputFolder out(*o.out_dir, "a bench");
  s.report["merged"] = o.merge_dirs;
  const std::optional<std::vector<Json>> baseline =
      o.baseline_dir ? std::optional(baseline_rows(*grid, *o.baseline_dir)) : std::nullopt;
  write_outputs(out, *grid, rows, fmt::format("joined from {} parts", o.merge_dirs.size()),
                baseline, o, s);
  return outcome_of(rows, s);
}

}  // namespace

void bench_options(CLI::App& cmd, Options& o) {
  cmd.add_option("--module", o.module_path, "path of the module")->capture_default_str();
  cmd.add_option("--seeds", o.seeds, "decimal seeds and ranges, e.g. 1-100 or 1,5,9-12")
      ->capture_default_str();
  // default_str only sets what the help shows. The default itself is filled in by bench_command
  // when no track was given, and the two texts have to agree.
  cmd.add_option("--track", o.tracks, "a track (key=value pairs); repeat for several")
      ->default_str("num_queries=10");
  cmd.add_option("--hyperparameters", o.hyperparameter_sets,
                 "a hyperparameter set (a JSON object), or a file of them, one a line; repeat for "
                 "several (default: none)");
  cmd.add_option("--fuel", o.fuel, "fuel budget of every run (as run --fuel)");
  cmd.add_option("--gpu-fuel", o.gpu_fuel, "GPU fuel budget of every run (as run --gpu-fuel)");
  cmd.add_flag("--optimal", o.optimal,
               "also compute each instance's exact answer, for the optimal distance and the gap "
               "(as run --optimal)");
  // The lower bound of 1 matters beyond the help text: bench_command divides the host's cores by
  // the number of workers.
  cmd.add_option("--jobs,-j", o.jobs,
                 "runs at once, each its own process; with GPUs at most --jobs-per-device per "
                 "device, each run bound to its worker's device (CUDA_VISIBLE_DEVICES); on the "
                 "emulator N, the host's cores divided among them")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  cmd.add_option("--jobs-per-device", o.jobs_per_device,
                 "with GPUs: workers that share one device, for more runs at once than devices")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  cmd.add_option("--out", o.out_dir,
                 "directory for results.csv, results.jsonl, summary.md and the plot");
  cmd.add_option("--baseline", o.baseline_dir,
                 "an earlier bench's --out of the same grid, to compare with");
  cmd.add_option("--shard", o.shard, "run part K of N of the grid (K from 0 to N-1)");
  // One --merge takes one or more folders after it.
  cmd.add_option("--merge", o.merge_dirs, "join the --out directories of a grid's parts into --out")
      ->expected(1, -1);
  cmd.add_option("--device-module", o.device_module, "device module holding the kernels (as run)");
  add_json_option(cmd, o, "report");
  add_timeout_option(cmd, o);
}

Outcome bench_command(const Options& o, Session& s) {
  // With --merge the grid comes from the parts' grid.json files, so the options that describe a
  // grid are not looked at.
  if (!o.merge_dirs.empty()) return merge_command(o, s);
  if (!o.out_dir) throw InputError("bench needs --out DIR for its results");
  Grid grid;
  grid.module = o.module_path;
  grid.module_digest = file_digest(named_file("--module", o.module_path));
  grid.device_module = o.device_module;
  grid.seeds_text = o.seeds;
  grid.seeds = parse_seeds(o.seeds);
  grid.tracks = o.tracks.empty() ? std::vector<std::string>{"num_queries=10"} : o.tracks;
  // Called for its check alone and the result is dropped: a malformed track should stop the bench
  // now, not fail in each of its runs.
  for (const std::string& t : grid.tracks) parse_track(t);
  grid.hyperparameters = parse_hyperparameter_sets(o.hyperparameter_sets);
  if (o.fuel) grid.fuel = parse_fuel(*o.fuel);
  if (o.gpu_fuel) grid.gpu_fuel = parse_fuel(*o.gpu_fuel, "--gpu-fuel");
  grid.optimal = o.optimal;
  grid.timeout = o.timeout_seconds;
  if (o.shard) std::tie(grid.shard_index, grid.shard_count) = parse_shard(*o.shard);
  // The limit applies to the whole grid, even when --shard selects a small part of it.
  if (grid.size() > kMaxRuns)
    throw InputError(fmt::format("a grid of {} runs is more than {}", grid.size(), kMaxRuns));
  // Read before the output folder is opened, so that an unusable baseline ends the command before
  // it writes or runs anything.
  const std::optional<std::vector<Json>> baseline =
      o.baseline_dir ? std::optional(baseline_rows(grid, *o.baseline_dir)) : std::nullopt;
  OutputFolder out(*o.out_dir, "a bench");
  std::filesystem::create_directories(out / "logs");

  const WorkerPlan plan = plan_workers(o.jobs, o.jobs_per_device, probe_devices());
  // The emulator runs kernels on a pool of host threads: the workers share the host's cores.
  const int threads = std::max(1, host_cpus() / plan.workers.count);
  // The two lists run in parallel: request k is run indexes[k] of the grid. In part 1 of 3,
  // requests 0, 1 and 2 are runs 1, 4 and 7.
  std::vector<RunRequest> requests;
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (!grid.in_shard(i)) continue;
    RunRequest r;
    r.arguments = {"--module", grid.module,     "--seed", seed_argument(grid.seed_of(i)),
                   "--track",  grid.track_of(i)};
    if (grid.fuel) r.arguments.insert(r.arguments.end(), {"--fuel", std::to_string(*grid.fuel)});
    if (grid.gpu_fuel) {
      r.arguments.insert(r.arguments.end(), {"--gpu-fuel", std::to_string(*grid.gpu_fuel)});
    }
    if (grid.optimal) r.arguments.push_back("--optimal");
    // A null set means the option is left out; passing it would hand the run the text "null".
    if (!grid.hyperparameters_of(i).is_null()) {
      r.arguments.insert(r.arguments.end(),
                         {"--hyperparameters", grid.hyperparameters_of(i).dump()});
    }
    if (grid.timeout)
      r.arguments.insert(r.arguments.end(), {"--timeout", fmt::format("{}", *grid.timeout)});
    if (!grid.device_module.empty()) {
      r.arguments.insert(r.arguments.end(), {"--device-module", grid.device_module});
    }
    // A thread count already set in the environment wins. Otherwise the cores are divided among
    // the workers: 8 cores and 3 workers give 2 threads each, and no fewer than 1 when workers
    // outnumber cores.
    if (plan.emulator && std::getenv("ZEV_EMULATOR_THREADS") == nullptr) {
      r.emulator_threads = threads;
    }
    // Named by the index in the grid, so the logs of different parts have different names.
    r.log_path = (out / "logs" / fmt::format("run-{}.log", i)).string();
    requests.push_back(std::move(r));
    indexes.push_back(i);
  }
  fmt::print(
      stderr, "zev-host: bench of {} runs ({}{}), {} at once{}{}\n", requests.size(),
      grid.describe(),
      grid.shard_count > 1 ? fmt::format(", part {}/{}", grid.shard_index, grid.shard_count) : "",
      plan.workers.count, plan.note,
      plan.emulator ? fmt::format(", {} emulator threads each", threads) : std::string());
  s.report["workers"] = plan.workers.count;
  s.report["worker_devices"] = plan.workers.devices;
  Progress progress(requests.size());
  std::vector<Json> rows;
  const auto start = Clock::now();
  // Calls back once per finished run, in the order they end, with the position of its request. A
  // result other than 0 is the signal that cut the bench short.
  const int signal = run_children(
      requests, plan.workers,
      [&](std::size_t k, RunResult result) {
        rows.push_back(make_row(grid, indexes[k], result));
        progress.run_done(rows.back());
      },
      [&] { progress.tick(); });
  progress.end();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  auto how = [&] {
    return fmt::format("{}{} at once; {:.1f} s",
                       grid.shard_count > 1 ? fmt::format("part {}/{} of the grid; ",
                                                          grid.shard_index, grid.shard_count)
                                            : std::string(),
                       plan.workers.count, wall);
  };
  // The rows are fewer than the requests here. They are written in the usual form, so the folder
  // can be read or compared, but the outcome is `interrupted` whatever the finished runs returned.
  if (signal != 0) {
    // What ended before the signal is kept; the table says it is incomplete.
    s.report["signal"] = signal;
    write_outputs(out, grid, rows, how(), baseline, o, s);
    s.report["error"] = fmt::format("bench interrupted by signal {} after {} of {} runs", signal,
                                    rows.size(), requests.size());
    return Outcome::interrupted;
  }
  write_outputs(out, grid, rows, how(), baseline, o, s);
  s.report["elapsed_seconds"] = wall;
  return outcome_of(rows, s);
}

}  // namespace zev::tool
