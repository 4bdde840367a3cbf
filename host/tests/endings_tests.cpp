// Every ending of a run, as the tool reports it: the status, the text report and the JSON
// document, for a module that returns, ends the process, runs out of fuel, throws, is killed by a
// signal, never returns, or leaves threads running; and the tool killed or interrupted while its
// child runs. Each command line starts the tool, which forks: not under the cross build's emulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "tool_test_support.hpp"

extern char** environ;

namespace {

using zev::test::ends;
using zev::test::ScratchDir;
using zev::test::shell;
using zev::test::spawn;
using zev::test::wait_for_pid_file;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A run of the ending module; a budget that no ending but running out of fuel uses up (builds
// without optimisation charge more), unless `extra` sets one.
std::string run_line(const std::string& hyperparameters, const std::string& extra = "") {
  const std::string fuel = contains(extra, "--fuel") ? "" : " --fuel 100000000000";
  return std::string(ZEV_HOST) + " run --track num_queries=1 --module " + ENDING_MODULE + fuel +
         " " + extra + " --hyperparameters '" + hyperparameters + "'";
}

#ifdef ZEV_PROGRAM_RUNNER
#define SKIP_UNDER_EMULATOR() GTEST_SKIP() << "the tool forks, which the emulator cannot run"
#else
#define SKIP_UNDER_EMULATOR() (void)0
#endif

TEST(RunEndings, EachEndingHasItsOutcomeStatusAndReport) {
  SKIP_UNDER_EMULATOR();
  struct Case {
    const char* hyperparameters;
    const char* options;
    int status;
    const char* outcome;
    const char* message;  // in the report's "error" (empty: none)
  };
  const Case cases[] = {
      {R"({"end": "return"})", "", 0, "success", ""},
      {R"({"end": "exit", "status": 0})", "", 4, "ended_without_returning",
       "the module ended the process with status 0 without returning"},
      {R"({"end": "exit", "status": 2})", "", 4, "ended_without_returning",
       "with status 2 without"},
      {R"({"end": "exit", "status": 3})", "", 4, "ended_without_returning",
       "with status 3 without"},
      // 82 is the device layer's only where the tool set a device memory limit (it sets none).
      {R"({"end": "exit", "status": 82})", "", 4, "ended_without_returning",
       "with status 82 without"},
      // A module's own exit(87) with fuel left is not an out-of-fuel end.
      {R"({"end": "exit", "status": 87})", "", 4, "ended_without_returning",
       "with status 87 without"},
      {R"({"end": "burn"})", "--fuel 20000", 87, "out_of_fuel",
       "ran out of fuel: its budget of 20000 was spent (exit status 87)"},
      {R"({"end": "throw"})", "", 128 + SIGABRT, "signal", "std::terminate"},
      {R"({"end": "signal", "signal": 10})", "", 128 + SIGUSR1, "signal",
       "killed by signal 10 (SIGUSR1) inside the module"},
      {R"({"end": "hang"})", "--timeout 1", 124, "timeout", "time limit of 1 seconds"},
      {R"({"end": "thread"})", "", 6, "threads_left_running",
       "entry_point returned with 1 thread of the module still running"},
      // What the module prints goes to standard error, never into the report.
      {R"({"end": "print"})", "", 0, "success", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.hyperparameters) + " " + k.options);
    const auto json = shell(run_line(k.hyperparameters, std::string(k.options) + " --json"));
    EXPECT_EQ(json.status, k.status) << json.out;
    const nlohmann::json report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json.out;
    EXPECT_EQ(report["command"], "run");
    EXPECT_EQ(report["outcome"], k.outcome) << json.out;
    EXPECT_EQ(report["track"], "num_queries=1");
    if (*k.message) {
      EXPECT_TRUE(contains(report.value("error", ""), k.message)) << json.out;
    } else {
      EXPECT_FALSE(report.contains("error")) << json.out;
    }
    const std::string outcome = k.outcome;
    if (outcome == "out_of_fuel") {
      const std::int64_t remaining = report["counters"]["__fuel_remaining"];
      EXPECT_LT(remaining, 0) << json.out;
      // The budget, all of it used and then some: the counters at exit.
      EXPECT_EQ(report["fuel"]["budget"], 20000) << json.out;
      EXPECT_EQ(report["fuel"]["remaining"], remaining) << json.out;
      EXPECT_EQ(report["fuel"]["used"], 20000 - remaining) << json.out;
      EXPECT_EQ(report["signature"], report["counters"]["__runtime_signature"]) << json.out;
      EXPECT_GT(report["elapsed_seconds"].get<double>(), 0) << json.out;
    }
    if (outcome == "ended_without_returning") {
      EXPECT_TRUE(report["exit_status"].is_number_integer()) << json.out;
      EXPECT_TRUE(report["counters"].is_object()) << json.out;  // read by the exit handler
    }
    // The text report: the same outcome, on standard output; the message on standard error.
    const auto text = shell(run_line(k.hyperparameters, k.options));
    EXPECT_EQ(text.status, k.status) << text.out;
    EXPECT_TRUE(contains(text.out, "outcome: " + outcome + "\n")) << text.out;
    EXPECT_FALSE(contains(text.out, "module output")) << text.out;
    const auto with_stderr = shell(run_line(k.hyperparameters, k.options), true);
    if (*k.message) EXPECT_TRUE(contains(with_stderr.out, k.message)) << with_stderr.out;
  }
}

using ToolKilled = ScratchDir;

// Killed outright, the tool takes its child with it; ended by a signal it can handle, it passes
// the signal on and still prints its report; past its time limit, the child and what the child
// started are ended.
TEST_F(ToolKilled, NoChildOutlivesTheTool) {
  SKIP_UNDER_EMULATOR();
  struct Case {
    int signal;  // sent to the tool; 0: none, the time limit ends the run
    bool grandchild;
    int status;  // the tool's, -1: killed itself
    const char* outcome;
  };
  for (const Case& k : {Case{SIGKILL, false, -1, nullptr}, Case{SIGTERM, false, 128 + SIGTERM, "interrupted"},
                        Case{SIGINT, true, 128 + SIGINT, "interrupted"},
                        Case{0, true, 124, "timeout"}}) {
    SCOPED_TRACE(std::to_string(k.signal) + (k.grandchild ? " with a grandchild" : ""));
    const std::string pid_file = path("pid-" + std::to_string(k.signal));
    const std::string out = path("out-" + std::to_string(k.signal));
    const std::string hyperparameters = std::string(R"({"end": "hang", "pid_file": ")") + pid_file +
                                        "\", \"grandchild\": " + (k.grandchild ? "true" : "false") + "}";
    const pid_t tool = spawn(run_line(hyperparameters, k.signal == 0 ? "--json --timeout 2" : "--json"), out);
    ASSERT_GT(tool, 0);
    const pid_t hanging = wait_for_pid_file(pid_file);
    ASSERT_GT(hanging, 0);
    if (k.signal != 0) kill(tool, k.signal);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(ends(hanging)) << "process " << hanging << " outlived the tool";
    if (k.status < 0) {
      EXPECT_TRUE(WIFSIGNALED(status));
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), k.status);
    std::ifstream in(out);
    const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["outcome"], k.outcome) << report.dump();
  }
}

// A rewrite of an instance folder killed while it writes the vectors: the folder no longer claims
// to hold a complete set (instance.json is gone), and the next writer makes a whole one.
TEST_F(ToolKilled, ARewriteCutShortLeavesASetMarkedIncomplete) {
  SKIP_UNDER_EMULATOR();
  const std::string folder = path("instance");
  const std::string generate = std::string(ZEV_HOST) + " generate --out " + folder + " --track ";
  ASSERT_EQ(shell(generate + "num_queries=2").status, 0);
  ASSERT_TRUE(std::filesystem::exists(folder + "/instance.json"));
  const pid_t tool = spawn(generate + "num_queries=1000 --seed " + std::string(64, 'b'), path("out"));
  bool writing = false;
  for (int i = 0; i < 60000 && !writing; ++i) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      writing = writing || entry.path().filename().string().starts_with(".database.fvecs.partial-");
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(writing) << "the rewrite never started writing";
  kill(tool, SIGKILL);
  int status = 0;
  waitpid(tool, &status, 0);
  {
    // The child dies with the tool, and its lock on the folder with it.
    const int lock = ::open((folder + "/.zev-host.lock").c_str(), O_RDWR);
    ASSERT_GE(lock, 0);
    EXPECT_EQ(flock(lock, LOCK_EX), 0);
    ::close(lock);
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/instance.json"));
  const auto again = shell(generate + "num_queries=3");
  EXPECT_EQ(again.status, 0) << again.out;
  std::ifstream json(folder + "/instance.json");
  EXPECT_EQ(nlohmann::json::parse(json)["num_queries"], 3);
}

}  // namespace
