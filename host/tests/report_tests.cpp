// The values of run's report (not only that its fields are there): fuel used against the budget
// and again on a second run, memory and signature against the counters, the hyperparameters and
// seed as given; decimal seeds and their hexadecimal form; the seed file beside a solution and
// evaluate's warning when a solution meets another instance.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tool_test_support.hpp"

namespace {

using zev::test::shell;
using zev::test::ToolRun;
using Json = nlohmann::json;

// Parsing with exceptions off turns malformed output into a discarded value, which is not an
// object, so the check fails and shows the raw output instead of a parse error ending the test.
Json json_of(const ToolRun& run) {
  Json report = Json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(report.is_object()) << run.out;
  return report;
}

// Builds the command line from the tool's path, `args` and `--json`. shell drops standard error
// here, so only standard output is parsed. `status` is the exit status the caller expects, since a
// run that ends in an error still has a report to check.
Json run_report(const std::string& args, int status = 0) {
  const ToolRun run = shell(std::string(ZEV_HOST) + " " + args + " --json");
  EXPECT_EQ(run.status, status) << args << ": " << run.out;
  return json_of(run);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(RunReport, FuelIsTheBudgetLessWhatRemainsAndTheSameOnEveryRun) {
  // The single quotes keep the JSON's double quotes intact through the shell. "saves" makes the
  // module call save_solution twice, with three indexes each for the three queries; the module
  // does not read "k", which is there to carry a fraction and a null into the report.
  const std::string saving = std::string("run --module ") + SAVING_MODULE +
                             " --seed 17 --track num_queries=3 --hyperparameters "
                             "'{\"saves\": [[0, 1, 2], [2, 1, 0]], \"k\": [1.5, null]}'";
  const Json first = run_report(saving + " --fuel 123456789");
  const Json second = run_report(saving + " --fuel 123456789");
  const Json& fuel = first["fuel"];
  const Json& counters = first["counters"];
  EXPECT_EQ(first["status"], 0);
  EXPECT_EQ(fuel["budget"], 123456789);
  EXPECT_EQ(fuel["remaining"], counters["__fuel_remaining"]);
  // If 123400000 remained, for example, used would have to be 56789.
  EXPECT_EQ(fuel["used"].get<std::int64_t>(),
            123456789 - counters["__fuel_remaining"].get<std::int64_t>());
  EXPECT_GT(fuel["used"].get<std::int64_t>(), 0);
  // Metering is deterministic: the second run uses the same fuel and ends on the same signature.
  EXPECT_EQ(second["fuel"], fuel);
  EXPECT_EQ(second["signature"], first["signature"]);
  EXPECT_EQ(first["signature"], counters["__runtime_signature"]);
  // Whole objects are compared, so a missing or an additional key fails as well as a wrong number.
  EXPECT_EQ(first["memory"], (Json{{"peak", counters["__max_memory_usage"]},
                                   {"total", counters["__total_memory_usage"]},
                                   {"current", counters["__curr_memory_usage"]}}));
  EXPECT_GT(first["memory"]["peak"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(first["hyperparameters"],
            Json::parse(R"({"saves": [[0, 1, 2], [2, 1, 0]], "k": [1.5, null]})"));
  EXPECT_EQ(first["seed_input"], "17");
  // 17 is 0x11, so the first byte is 11 and the other 31 bytes are zero. seed_input keeps the text
  // as it was given.
  EXPECT_EQ(first["seed"], "1100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_GT(first["elapsed_seconds"].get<double>(), 0);
  EXPECT_LT(first["elapsed_seconds"].get<double>(), 60);
  EXPECT_EQ(first["average_distance"], first["solution"]["average_distance"]);
  EXPECT_TRUE(first["average_distance"].is_number());
  EXPECT_TRUE(first["optimal_distance"].is_null() && first["gap"].is_null());
  EXPECT_EQ(first["gpu_fuel"], (Json{{"budget", nullptr}, {"used", 0}}));

  // Without --fuel the budget is the module's own, and without hyperparameters they are null.
  const Json retired = run_report("run", 2);
  EXPECT_EQ(retired["fuel"]["budget"], 10000);
  EXPECT_EQ(retired["fuel"]["used"].get<std::int64_t>(),
            10000 - retired["counters"]["__fuel_remaining"].get<std::int64_t>());
  EXPECT_TRUE(retired["hyperparameters"].is_null());
  EXPECT_TRUE(retired["average_distance"].is_null());
  // Hyperparameter text that is not JSON is shown as the text.
  EXPECT_EQ(run_report("run --fuel 100000000 --hyperparameters 'not json'", 2)["hyperparameters"],
            "not json");
}

// Generates each instance twice, once from the decimal seed and once from its hexadecimal form,
// and expects the same seed and the same data from both.
TEST(Seeds, ADecimalSeedIsItsLittleEndianBytesFollowedByZeros) {
  struct Case {
    const char* decimal;
    const char* hex;
  };
  // 258 shows the byte order: it is 0x0102, so the low byte 02 comes first and 01 second. The last
  // case is 2^64 - 1, the largest decimal accepted, which fills the first eight bytes with ff.
  for (const Case& k :
       {Case{"0", "0000000000000000000000000000000000000000000000000000000000000000"},
        Case{"17", "1100000000000000000000000000000000000000000000000000000000000000"},
        Case{"258", "0201000000000000000000000000000000000000000000000000000000000000"},
        Case{"18446744073709551615",
             "ffffffffffffffff000000000000000000000000000000000000000000000000"}}) {
    const Json by_number =
        run_report(std::string("generate --track num_queries=2 --seed ") + k.decimal);
    const Json by_hex = run_report(std::string("generate --track num_queries=2 --seed ") + k.hex);
    EXPECT_EQ(by_number["seed"], k.hex);
    EXPECT_EQ(by_number["seed_input"], k.decimal);
    EXPECT_EQ(by_hex["seed_input"], k.hex);
    // The same instance, vector for vector.
    for (const char* key : {"num_clusters", "database_vectors", "query_vectors"}) {
      EXPECT_EQ(by_number[key], by_hex[key]) << k.decimal << " " << key;
    }
  }
  // Neighbouring seeds must give different vectors; otherwise the equalities above would also hold
  // for a generator that ignored its seed.
  EXPECT_NE(run_report("generate --track num_queries=2 --seed 17")["database_vectors"],
            run_report("generate --track num_queries=2 --seed 18")["database_vectors"]);
  // The first is 2^64, one past the range. The command puts each text in single quotes, so the
  // space after 17 reaches the tool, and the last one becomes four quotes in a row, which the
  // shell reads as an empty argument.
  for (const char* bad : {"18446744073709551616", "-1", "0x11", "1e3", "17 ", "''"}) {
    // Standard error is joined to the output so that the message can be searched for there.
    const ToolRun refused = shell(std::string(ZEV_HOST) + " generate --seed '" + bad + "'", true);
    EXPECT_EQ(refused.status, 1) << bad << ": " << refused.out;
    EXPECT_TRUE(contains(refused.out,
                         "expected a decimal number from 0 to 18446744073709551615 or "
                         "64 hexadecimal digits"))
        << bad << ": " << refused.out;
  }
}

// Gives the test a scratch folder of its own, removed afterwards together with the solution and
// its seed file.
class SeedFile : public zev::test::ScratchDir {};

TEST_F(SeedFile, ASolutionFileRecordsItsInstanceAndEvaluateWarnsOfAnother) {
  const std::string solution = path("answer.txt");
  const Json run = run_report(std::string("run --fuel 100000000 --module ") + SAVING_MODULE +
                              " --seed 17 --track num_queries=3 --solution-out " + solution +
                              " --hyperparameters '{\"saves\": [[4, 5, 6]]}'");
  // The seed file's name is the solution's full name with .json appended: answer.txt gives
  // answer.txt.json.
  EXPECT_EQ(run["solution"]["seed_file"], solution + ".json");
  std::ifstream in(solution + ".json");
  const Json about = Json::parse(in, nullptr, false);
  EXPECT_EQ(about["seed"], run["seed"]);
  EXPECT_EQ(about["seed_input"], "17");
  EXPECT_EQ(about["track"], "num_queries=3");
  EXPECT_EQ(about["average_distance"], run["average_distance"]);
  // The solution file itself is the external form alone.
  std::ifstream text(solution);
  std::stringstream external;
  external << text.rdbuf();
  // Compared byte for byte with what encode-solution prints for the same three indexes.
  EXPECT_EQ(external.str(), shell(std::string(ZEV_HOST) + " encode-solution 4 5 6").out);

  struct Case {
    const char* instance;
    const char* warning;  // empty: none
  };
  // The second case gives seed 17 in hexadecimal and must not warn, so a different spelling of the
  // same seed does not count as another instance. The third differs only in the seed (18 is 0x12),
  // the fourth only in the track.
  for (const Case& k : {
           Case{"--seed 17 --track num_queries=3", ""},
           Case{"--seed 1100000000000000000000000000000000000000000000000000000000000000 --track "
                "num_queries=3",
                ""},
           Case{"--seed 18 --track num_queries=3",
                "seed 1100000000000000000000000000000000000000000000000000000000000000 (given: "
                "1200000000000000000000000000000000000000000000000000000000000000)"},
           Case{"--seed 17 --track num_queries=4", "track num_queries=3 (given: num_queries=4)"},
       }) {
    SCOPED_TRACE(k.instance);
    const ToolRun evaluated = shell(std::string(ZEV_HOST) + " evaluate --json --solution-file " +
                                    solution + " " + k.instance);
    const Json report = json_of(evaluated);
    // An empty text starts with its terminating zero, so this is true only for the cases that
    // expect a warning. Their exit status is not checked, because the solution is being judged
    // against an instance it was not made for.
    if (*k.warning) {
      EXPECT_TRUE(contains(report.value("warning", ""), k.warning)) << evaluated.out;
      EXPECT_TRUE(contains(report.value("warning", ""), "was written for another instance"));
      // The order of the redirections matters: standard error is first pointed at the pipe, then
      // standard output is discarded, which leaves only the warning's stream. The parentheses are
      // needed because shell appends its own 2>/dev/null, which would otherwise apply last and
      // silence the tool's standard error.
      const ToolRun on_stderr = shell("(" + std::string(ZEV_HOST) + " evaluate --solution-file " +
                                      solution + " " + k.instance + " 2>&1 >/dev/null)");
      EXPECT_TRUE(contains(on_stderr.out, std::string("zev-host: warning: ")));
      EXPECT_TRUE(contains(on_stderr.out, k.warning)) << on_stderr.out;
    } else {
      EXPECT_EQ(evaluated.status, 0) << evaluated.out;
      EXPECT_FALSE(report.contains("warning")) << evaluated.out;
      // evaluate nests the distance under "result", while run has it at the top level; for the
      // same instance both must be equal.
      EXPECT_EQ(report["result"]["average_distance"], run["average_distance"]);
    }
  }
}

}  // namespace
