// bench and verify on the example solver: every row of a bench is what a separate run of the same
// seed gives, the summary counts and sums the rows, a baseline of the same grid shows no change,
// parts run as separate processes join into the whole grid, and verify accepts a fresh report and
// names the field of an edited one. The tool forks: not under the cross build's emulator.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tool_test_support.hpp"

namespace {

using nlohmann::json;
using zev::test::ends;
using zev::test::ScratchDir;
using zev::test::shell;
using zev::test::spawn;
using zev::test::wait_for_pid_file;

const std::string kHost = ZEV_HOST;
// Empty when the example solver was not built, which is what the skip macro below tests.
const std::string kModule = EXACT_SEARCH_MODULE;
// Kept as text because it is pasted into command lines. The fuel check converts it to a number.
const std::string kBudget = "1000000000";

#ifdef ZEV_PROGRAM_RUNNER
// GTEST_SKIP returns from the function it stands in, so the macro has to be used in the test's own
// body, before the first command.
#define SKIP_UNLESS_RUNNABLE() GTEST_SKIP() << "the tool forks, which the emulator cannot run"
#else
#define SKIP_UNLESS_RUNNABLE() \
  if (kModule.empty()) GTEST_SKIP() << "the example solver is not part of this build"
#endif

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A file that cannot be opened gives an empty text, so the expectation on its content fails and no
// exception is thrown.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Expects one JSON value on each line and throws on a line that is not JSON. A missing file gives
// no rows.
std::vector<json> read_rows(const std::string& path) {
  std::vector<json> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) rows.push_back(json::parse(line));
  return rows;
}

// A newline at the end adds no empty line: "a\nb\n" gives two lines. The count of the table's
// lines relies on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The grid of the tests: 3 seeds x 2 tracks x 2 hyperparameter sets unless `grid` says otherwise.
std::string bench_line(const std::string& extra, const std::string& grid =
                                                     "--seeds 1-3 --track num_queries=20 --track "
                                                     "num_queries=50") {
  // The JSON texts are in single quotes for the shell. The order of the two sets matters: the
  // tests expect the one with query_block_size before the empty one in the grid.
  return kHost + " bench --module " + kModule + " " + grid +
         " --hyperparameters '{\"query_block_size\": 16}' --hyperparameters '{}' --fuel " +
         kBudget + " " + extra;
}

json run_report(const std::string& line) {
  const auto r = shell(line);
  // Output that is not JSON gives a discarded value and no exception. The caller has to check for
  // an object before it looks up fields.
  return json::parse(r.out, nullptr, false);
}

using Bench = ScratchDir;

TEST_F(Bench, EveryRowIsWhatASeparateRunGivesAndTheSummaryCountsThem) {
  SKIP_UNLESS_RUNNABLE();
  const std::string out = path("out");
  // With three jobs the runs may end in another order than they were started in, and the rows are
  // still expected in grid order.
  const auto bench = shell(bench_line("--jobs 3 --json --out " + out));
  ASSERT_EQ(bench.status, 0) << bench.out;
  const json report = json::parse(bench.out);
  EXPECT_EQ(report["outcome"], "success");
  EXPECT_EQ(report["runs"], 12);
  EXPECT_EQ(report["outcomes"], json({{"success", 12}}));

  const std::vector<json> rows = read_rows(out + "/results.jsonl");
  ASSERT_EQ(rows.size(), 12u);
  const char* tracks[] = {"num_queries=20", "num_queries=50"};
  const json sets[] = {json{{"query_block_size", 16}}, json::object()};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json& row = rows[i];
    SCOPED_TRACE(row.dump());
    // Grid order: track, hyperparameter set, seed.
    EXPECT_EQ(row["index"], i);
    // Seeds change fastest and tracks slowest. Row 7 has 7 / 6 = 1, the second track; 7 / 3 % 2 =
    // 0, the first set; and 7 % 3 + 1 = 2, seed 2.
    EXPECT_EQ(row["track"], tracks[i / 6]);
    EXPECT_EQ(row["hyperparameters"], sets[i / 3 % 2]);
    EXPECT_EQ(row["seed"], i % 3 + 1);
    // The separate run is built from the row's own fields, so it repeats what the bench says it
    // ran.
    const json alone =
        run_report(kHost + " run --json --module " + kModule + " --seed " + row["seed"].dump() +
                   " --track " + row["track"].get<std::string>() + " --fuel " + kBudget +
                   " --hyperparameters '" + row["hyperparameters"].dump() + "'");
    ASSERT_TRUE(alone.is_object());
    EXPECT_EQ(row["outcome"], alone["outcome"]);
    EXPECT_EQ(row["fuel_used"], alone["fuel"]["used"]);
    // Checks the fuel a second way: what was used is the budget less what the module's own counter
    // has left.
    EXPECT_EQ(row["fuel_used"].get<std::int64_t>(),
              std::stoll(kBudget) - alone["counters"]["__fuel_remaining"].get<std::int64_t>());
    EXPECT_EQ(row["signature"], alone["counters"]["__runtime_signature"]);
    EXPECT_EQ(row["peak_memory"], alone["memory"]["peak"]);
    EXPECT_EQ(row["gpu_fuel_used"], alone["gpu_fuel"]["used"]);
    EXPECT_EQ(row["average_distance"], alone["average_distance"]);
    // Times vary from run to run, so this one is not compared with the separate run.
    EXPECT_GT(row["elapsed_seconds"].get<double>(), 0);
  }

  // The table holds the same rows, one a line after the header.
  const std::vector<std::string> csv = lines_of(read_file(out + "/results.csv"));
  ASSERT_EQ(csv.size(), 13u);
  EXPECT_TRUE(
      csv[0].starts_with("index,seed,track,hyperparameters,outcome,status,average_distance,"))
      << csv[0];
  // The hyperparameters contain quotes, so the CSV field is enclosed in quotes and those inside it
  // are doubled.
  EXPECT_TRUE(csv[1].starts_with("0,1,num_queries=20,\"{\"\"query_block_size\"\":16}\",success,0,"))
      << csv[1];
  EXPECT_TRUE(contains(csv[1], "," + rows[0]["fuel_used"].dump() + ",")) << csv[1];

  // One summary line per configuration: its three runs, and its median fuel.
  const std::string summary = read_file(out + "/summary.md");
  EXPECT_EQ(report["summary"], summary);
  // Configuration c covers rows 3c to 3c + 2. For c = 2 these are rows 6 to 8, with c / 2 = 1, the
  // second track, and c % 2 = 0, the set with query_block_size.
  for (std::size_t c = 0; c < 4; ++c) {
    std::vector<std::int64_t> fuel;
    for (std::size_t i = 3 * c; i < 3 * c + 3; ++i) fuel.push_back(rows[i]["fuel_used"]);
    std::sort(fuel.begin(), fuel.end());
    const std::string line =
        "| " + std::string(tracks[c / 2]) + " | `" +
        (c % 2 ? std::string("{}") : std::string("{\"query_block_size\":16}")) +
        "` | 3 | success 3 | ";
    // An assertion and not an expectation, because the position of the line is used just below.
    ASSERT_TRUE(contains(summary, line)) << summary;
    const std::string rest = summary.substr(summary.find(line) + line.size());
    // The search stops at the end of the line so that another configuration's median cannot
    // satisfy it. Of three sorted values, index 1 is the median.
    EXPECT_TRUE(contains(rest.substr(0, rest.find('\n')), " | " + std::to_string(fuel[1]) + " | "))
        << rest.substr(0, rest.find('\n'));
  }
  // The plot, drawn by matplotlib: the Pareto front named in it.
  EXPECT_TRUE(contains(read_file(out + "/plot.svg"), "Pareto front"));
  // The PNG is binary, so its size alone is checked, to tell a drawn image from an empty file.
  EXPECT_GT(std::filesystem::file_size(out + "/plot.png"), 1000u);
}

TEST_F(Bench, ABaselineOfTheSameGridShowsNoChangeOfFuelOrDistance) {
  SKIP_UNLESS_RUNNABLE();
  const std::string grid = "--seeds 4-5 --track num_queries=20";
  ASSERT_EQ(shell(bench_line("--jobs 2 --out " + path("first"), grid)).status, 0);
  const auto again = shell(
      bench_line("--jobs 2 --json --out " + path("second") + " --baseline " + path("first"), grid));
  ASSERT_EQ(again.status, 0) << again.out;
  const json report = json::parse(again.out);
  const json& configurations = report["baseline"]["configurations"];
  // Two seeds, one track and two hyperparameter sets make two configurations of two runs each.
  ASSERT_EQ(configurations.size(), 2u) << report.dump();
  for (const auto& [name, c] : configurations.items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(c["runs_compared"], 2);
    EXPECT_EQ(c["runs_with_other_fuel"], 0);
    EXPECT_EQ(c["runs_with_other_average_distance"], 0);
    EXPECT_EQ(c["fuel_median"]["before"], c["fuel_median"]["after"]);
    // Two benches of the same work can differ in time, so either answer is accepted and only the
    // type is checked.
    EXPECT_TRUE(c["time_beyond_noise"].is_boolean());
  }
  EXPECT_TRUE(contains(read_file(path("second") + "/summary.md"), "## Against the baseline"));

  // The grid has the same shape as the baseline's. Just one hyperparameter value differs, 4 where
  // the baseline has 16, so comparing the number of runs would not be enough to refuse it.
  const auto other =
      shell(kHost + " bench --module " + kModule + " " + grid +
            " --hyperparameters '{\"query_block_size\": 4}' --hyperparameters '{}' --fuel " +
            kBudget + " --json --out " + path("third") + " --baseline " + path("first"));
  EXPECT_EQ(other.status, 1) << other.out;  // another grid: other hyperparameters
  EXPECT_TRUE(contains(json::parse(other.out)["error"], "a bench of another grid")) << other.out;
  EXPECT_FALSE(
      std::filesystem::exists(path("third") + "/results.jsonl"));  // refused before any run
  // Seeds 4 and 5 are in the baseline and 6 is not: a grid that merely contains the baseline's is
  // refused as well.
  const auto more_seeds =
      shell(bench_line("--out " + path("fourth") + " --baseline " + path("first"),
                       "--seeds 4-6 --track num_queries=20"));
  EXPECT_EQ(more_seeds.status, 1);
}

TEST_F(Bench, PartsRunAsSeparateProcessesJoinIntoTheWholeGrid) {
  SKIP_UNLESS_RUNNABLE();
  const std::string grid = "--seeds 1-4 --track num_queries=20";
  ASSERT_EQ(shell(bench_line("--jobs 4 --out " + path("whole"), grid)).status, 0);
  std::vector<pid_t> parts;
  for (int k = 0; k < 3; ++k) {
    // spawn returns without waiting, so the three parts run at the same time. Each has its own
    // output folder and its own file for what it prints.
    parts.push_back(spawn(
        bench_line("--shard " + std::to_string(k) + "/3 --out " + path("part" + std::to_string(k)),
                   grid),
        path("part-report" + std::to_string(k))));
  }
  for (pid_t p : parts) {
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Each part runs every third run of the grid.
  EXPECT_EQ(read_rows(path("part1") + "/results.jsonl").size(), 3u);
  const std::string parts_dirs = path("part0") + " " + path("part1") + " " + path("part2");
  const auto merged = shell(kHost + " bench --merge " + parts_dirs + " --out " + path("merged"));
  ASSERT_EQ(merged.status, 0) << merged.out;
  std::vector<json> whole = read_rows(path("whole") + "/results.jsonl");
  std::vector<json> joined = read_rows(path("merged") + "/results.jsonl");
  ASSERT_EQ(joined.size(), 8u);
  // The elapsed time is the one field allowed to differ between the two executions. With it
  // removed, the joined rows must equal the whole grid's, in the same order.
  for (auto* rows : {&whole, &joined}) {
    for (json& row : *rows) row.erase("elapsed_seconds");
  }
  EXPECT_EQ(joined, whole);
  EXPECT_TRUE(std::filesystem::exists(path("merged") + "/plot.svg"));
  EXPECT_TRUE(contains(read_file(path("merged") + "/summary.md"), "joined from 3 parts"));

  // Parts of another grid, a part twice, a missing part, and no --out are refused.
  ASSERT_EQ(
      shell(bench_line("--shard 0/3 --out " + path("other0"), "--seeds 1-5 --track num_queries=20"))
          .status,
      0);
  struct Case {
    std::string dirs, message;
  };
  // Each case is meant to meet one check. The second still gives three folders, so that the
  // repeated part is what is wrong and not the number of folders. The third leaves out part 1.
  for (const Case& k :
       {Case{path("other0") + " " + path("part1") + " " + path("part2"), "a part of another grid"},
        Case{path("part0") + " " + path("part0") + " " + path("part1"), "part 0/3 is given twice"},
        Case{path("part0") + " " + path("part2"), "the grid's parts 1/3 are missing"}}) {
    const auto refused =
        shell(kHost + " bench --json --merge " + k.dirs + " --out " + path("refused"));
    EXPECT_EQ(refused.status, 1) << k.dirs;
    EXPECT_TRUE(contains(json::parse(refused.out)["error"], k.message)) << refused.out;
  }
  // These are the parts that merged well above, so the missing --out is the reason for the
  // refusal.
  EXPECT_EQ(shell(kHost + " bench --merge " + parts_dirs).status, 1);
}

// With several devices each worker's runs see only its own device (CUDA_VISIBLE_DEVICES, which
// the emulator honours as the driver does), and a run gives the same results on any device.
TEST_F(Bench, EachWorkerRunsOnItsOwnDeviceWithTheResultsOfOneDevice) {
  SKIP_UNLESS_RUNNABLE();
  const std::string grid = "--seeds 1-4 --track num_queries=20";
  const std::string uuid = "GPU-7a65762d-656d-756c-6174-6f72000000";  // and the device's byte
  auto bench = [&](const std::string& env, const std::string& dir) {
    // A CUDA_VISIBLE_DEVICES inherited from the test's environment is removed first, so that each
    // case starts from the selection in env and from no other.
    const auto r = shell("env -u CUDA_VISIBLE_DEVICES " + env + " " +
                         bench_line("--jobs 2 --json --out " + path(dir), grid));
    EXPECT_EQ(r.status, 0) << r.out;
    return std::pair(json::parse(r.out, nullptr, false), read_rows(path(dir) + "/results.jsonl"));
  };
  const auto [one_report, one] = bench("ZEV_EMULATOR_DEVICES=1", "one");
  EXPECT_EQ(one_report["worker_devices"], json::array());  // one device: nothing to choose
  ASSERT_EQ(one.size(), 8u);
  for (const json& row : one) {
    EXPECT_EQ(row["device"], uuid + "00");
    // With a single device no selection is made for the run, and the row says so with a null.
    EXPECT_EQ(row["visible_devices"], nullptr);
  }

  // The entries are the device names as the runs receive them, in worker order. With
  // CUDA_VISIBLE_DEVICES=2,1 the first worker is expected to get 2 and the second 1, not the
  // positions 0 and 1.
  const struct {
    std::string env;
    json workers;  // what each worker's runs are given
  } cases[] = {
      {"ZEV_EMULATOR_DEVICES=2", json{"0", "1"}},
      // The tool's own selection is kept: its device 0 is emulated device 1.
      {"ZEV_EMULATOR_DEVICES=3 CUDA_VISIBLE_DEVICES=2,1", json{"2", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const auto [report, rows] = bench(c.env, "two");
    EXPECT_EQ(report["workers"], 2);
    EXPECT_EQ(report["worker_devices"], c.workers);
    ASSERT_EQ(rows.size(), one.size());
    std::set<std::string> used;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const json& row = rows[i];
      SCOPED_TRACE(row.dump());
      // Asserted because the next line converts the value to a string, which would throw on a
      // null.
      ASSERT_TRUE(row["visible_devices"].is_string());
      const std::string given = row["visible_devices"];
      used.insert(given);
      // The run's own report names the device it opened: the one its worker was given.
      EXPECT_EQ(row["device"], uuid + "0" + given);
      // Row i is the same run of the grid in both benches, so these must match whatever device it
      // ran on. The time and the device fields are left out.
      for (const char* key : {"outcome", "fuel_used", "signature", "peak_memory", "gpu_fuel_used",
                              "average_distance"}) {
        EXPECT_EQ(row[key], one[i][key]) << key;
      }
    }
    EXPECT_EQ(used.size(), 2u);  // both devices ran some
    // The next case writes to the same folder, so the rows of this one must not be left in it.
    std::filesystem::remove_all(path("two"));
  }
}

// How the module's runs end is a result of the bench, counted in the summary, not its failure.
TEST_F(Bench, RunsThatRunOutOfFuelAreCountedAsSuch) {
  SKIP_UNLESS_RUNNABLE();
  const auto r = shell(kHost + " bench --module " + kModule +
                       " --seeds 1-2 --track num_queries=20 --fuel 1000 --out " + path("out"));
  EXPECT_EQ(r.status, 0) << r.out;
  // No --hyperparameters was given, so the grid has one configuration, shown as (none). Its two
  // runs are counted by outcome and the figures are dashes.
  EXPECT_TRUE(contains(r.out, "| num_queries=20 | `(none)` | 2 | out_of_fuel 2 | - | - | - |"))
      << r.out;
  for (const json& row : read_rows(path("out") + "/results.jsonl")) {
    EXPECT_EQ(row["status"], 87);
    // The fuel used is expected to be past the budget of 1000, not cut down to it.
    EXPECT_GT(row["fuel_used"].get<std::int64_t>(), 1000);
  }
}

TEST_F(Bench, AnInterruptedBenchEndsItsRunsAndKeepsWhatEnded) {
  SKIP_UNLESS_RUNNABLE();
  const std::string a = path("pid-a"), b = path("pid-b");
  // Both runs hang, so two jobs are needed: with one, the second run would never start and its
  // process number would never be written. Each set names its own file for that number.
  const std::string line =
      kHost + " bench --json --module " + ENDING_MODULE +
      " --seeds 1 --track num_queries=1 --fuel 100000000000 --jobs 2 --out " + path("out") +
      " --hyperparameters '{\"end\": \"hang\", \"pid_file\": \"" + a +
      "\"}' --hyperparameters '{\"end\": \"hang\", \"pid_file\": \"" + b + "\"}'";
  const pid_t bench = spawn(line, path("report"));
  // The signal is sent after both files have appeared, so that it finds both runs inside the
  // module.
  const pid_t hanging[] = {wait_for_pid_file(a), wait_for_pid_file(b)};
  // A number of zero or less would not name a single process, so the test stops here before it
  // sends a signal.
  ASSERT_GT(hanging[0], 0);
  ASSERT_GT(hanging[1], 0);
  kill(bench, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(bench, &status, 0), bench);
  ASSERT_TRUE(WIFEXITED(status));
  // The tool catches the signal and exits by itself with 128 plus its number, 143 for SIGTERM, so
  // WIFEXITED holds above.
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  // These processes were started by the bench and not by the test, so waitpid cannot be used on
  // them.
  for (pid_t p : hanging) EXPECT_TRUE(ends(p)) << "process " << p << " outlived the bench";
  const json report = json::parse(read_file(path("report")), nullptr, false);
  EXPECT_EQ(report["outcome"], "interrupted") << report.dump();
  const std::vector<json> rows = read_rows(path("out") + "/results.jsonl");
  // Neither run had finished, and each still has its row.
  ASSERT_EQ(rows.size(), 2u);
  for (const json& row : rows) EXPECT_EQ(row["outcome"], "interrupted") << row.dump();
}

// Needs no skip: the grid is refused before a run would be forked, and the example solver is not
// used.
TEST(BenchInput, ABadGridIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* options;
    const char* message;
  };
  // Each line has one mistake. All but the one about --out give that option, so that its absence
  // is not what gets reported. The range 0-99999999 is 100000000 seeds, well over the limit of
  // 1000000.
  for (const Case& k : {
           Case{"--seeds 5-1 --out /tmp/x", "runs backwards"},
           Case{"--seeds 1,x --out /tmp/x", "'x' is not a decimal number"},
           Case{"--seeds 1, --out /tmp/x", "expected decimal seeds"},
           Case{"--seeds 0-99999999 --out /tmp/x", "more than 1000000 seeds"},
           Case{"--shard 3/3 --out /tmp/x", "K from 0 to N-1"},
           Case{"--shard 1 --out /tmp/x", "expected K/N"},
           Case{"--hyperparameters '[1]' --out /tmp/x", "neither a JSON object nor a file"},
           Case{"--hyperparameters '{\"a\":' --out /tmp/x", "expected a JSON object"},
           Case{"--track num_queries=0 --out /tmp/x", "num_queries must be at least 1"},
           Case{"--fuel -1 --out /tmp/x", "--fuel '-1'"},
           Case{"", "bench needs --out DIR"},
           Case{"--jobs 0 --out /tmp/x", "--jobs"},
       }) {
    SCOPED_TRACE(k.options);
    const auto r = shell(kHost + " bench --json --module " + ENDING_MODULE + " " + k.options);
    EXPECT_EQ(r.status, 1) << r.out;
    const json report = json::parse(r.out, nullptr, false);
    EXPECT_EQ(report["outcome"], "bad_input");
    EXPECT_TRUE(contains(report["error"], k.message)) << r.out;
  }
}

using Verify = ScratchDir;

// A report as zev-host run --json writes it, and that report with one field changed.
TEST_F(Verify, AFreshReportReproducesAndAnEditedOneIsCaught) {
  SKIP_UNLESS_RUNNABLE();
  const std::string solution = path("solution");
  const auto run = shell(
      kHost + " run --json --module " + kModule + " --seed 7" + " --track num_queries=30 --fuel " +
      kBudget + " --hyperparameters '{\"query_block_size\":8}' --solution-out " + solution);
  ASSERT_EQ(run.status, 0) << run.out;
  // The tool's output is saved unchanged, so verify reads what run --json wrote.
  const std::string fresh = write("fresh.json", run.out);
  const auto ok = shell(kHost + " verify --json --repeat 2 " + fresh);
  ASSERT_EQ(ok.status, 0) << ok.out;
  const json verified = json::parse(ok.out);
  EXPECT_EQ(verified["outcome"], "success");
  ASSERT_EQ(verified["runs"].size(), 2u);
  // The first re-run takes one thread and the second all of the host's, so the counts differ where
  // there are at least two processors.
  EXPECT_NE(verified["runs"]["1"]["emulator_threads"], verified["runs"]["2"]["emulator_threads"]);
  for (const json& r : verified["runs"]) EXPECT_EQ(r["same"], true) << r.dump();

  const json original = json::parse(run.out);
  // Pairs a change to the report with the name of the field that verify has to give for it.
  struct Edit {
    const char* field;
    std::function<void(json&)> change;
  };
  // The changes are small, such as one unit of fuel or the lowest bit of the signature, to show
  // that the comparison is exact. The last one edits a counter and leaves fuel.used alone, so the
  // difference must be found among the counters.
  const Edit edits[] = {
      {"fuel.used", [](json& r) { r["fuel"]["used"] = r["fuel"]["used"].get<std::int64_t>() - 1; }},
      {"signature", [](json& r) { r["signature"] = r["signature"].get<std::uint64_t>() ^ 1; }},
      {"memory.peak",
       [](json& r) { r["memory"]["peak"] = r["memory"]["peak"].get<std::int64_t>() + 8; }},
      {"average_distance", [](json& r) { r["average_distance"] = 1.5; }},
      {"counters.__fuel_remaining",
       [](json& r) {
         r["counters"]["__fuel_remaining"] =
             r["counters"]["__fuel_remaining"].get<std::int64_t>() + 5;
       }},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.field);
    // Each edit starts from a new copy, so that the changes do not add up and hide which field was
    // caught.
    json edited = original;
    e.change(edited);
    const std::string file = write(std::string("edited-") + e.field + ".json", edited.dump(2));
    const auto r = shell(kHost + " verify --json " + file);
    EXPECT_EQ(r.status, 7) << r.out;
    const json report = json::parse(r.out, nullptr, false);
    EXPECT_EQ(report["outcome"], "not_reproduced");
    // verify names the first field that differs, so finding this name before "the report says"
    // shows that no earlier field differed.
    EXPECT_TRUE(contains(report["error"], std::string(e.field) + ": the report says")) << r.out;
  }
  // The saved solution's file, rewritten after the run.
  std::ofstream(solution) << "eNrjYkAFjFCaCUozQ2kWKM0KpdmgNDuU5oDSnFAaAAjwADg=\n";
  // The report is the unedited one, so its fields agree with the re-run and the rewritten file is
  // the single difference left to find.
  const auto other_solution = shell(kHost + " verify " + fresh, true);
  EXPECT_EQ(other_solution.status, 7) << other_solution.out;
  EXPECT_TRUE(contains(other_solution.out, "solution.file")) << other_solution.out;
}

// The module reads the hyperparameter text with metered code: a run given it with spaces is
// re-run with the same text.
TEST_F(Verify, HyperparametersAreRunAgainAsTheyWereWritten) {
  SKIP_UNLESS_RUNNABLE();
  const auto run = shell(kHost + " run --json --module " + kModule +
                         " --seed 3 --track num_queries=30 --fuel " + kBudget +
                         " --hyperparameters '{ \"query_block_size\" :  8 }'");
  ASSERT_EQ(run.status, 0) << run.out;
  const auto r = shell(kHost + " verify --json " + write("spaced.json", run.out));
  // Written out again the set would be {"query_block_size":8}, without the spaces. Success here
  // depends on the report keeping the text and on verify passing it on unchanged.
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Verify, WhatIsNotARunReportIsRefused) {
  const std::string generated =
      write("generate.json", R"({"command": "generate", "outcome": "success"})");
  const std::string old =
      write("old.json", R"({"command": "run", "outcome": "success", "module": "m"})");
  const std::string text = write("text.txt", "command: run\n");
  // In turn: a report of another command, a run report without a seed, a text that is not JSON, a
  // file that does not exist and a folder. Each is refused while the report is read, before any
  // re-run, so the test needs no skip.
  for (const std::string& file : {generated, old, text, path("missing.json"), dir.string()}) {
    SCOPED_TRACE(file);
    const auto r = shell(kHost + " verify --json " + file);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(json::parse(r.out, nullptr, false)["outcome"], "bad_input") << r.out;
  }
}

}  // namespace
