// Runs every program of the build's manifest (DIFFERENTIAL_MANIFEST) in both placements and
// requires identical counters after each call, identical output and the same ending; then again
// with budgets that run out inside the run (half of what it used, and one less than it used),
// which must end both builds at the same commit with the same message.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "differential.hpp"

namespace zev::metering::differential {
namespace {

// Large enough for the fixed programs to finish; a longer-running one ends at this budget in
// both builds, which is compared as well.
constexpr std::int64_t kBudget = 200'000'000;
// A generated program may loop forever without returning from a function, and so without a
// commit at which the budget could stop it; such a run is killed and the program skipped.
// ZEV_DIFFERENTIAL_TIMEOUT_SECONDS overrides the limit (the longer runs use a shorter one).
const unsigned kTimeoutSeconds = [] {
  const char* s = std::getenv("ZEV_DIFFERENTIAL_TIMEOUT_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? static_cast<unsigned>(std::atoi(s)) : 20u;
}();
constexpr int kOutOfFuelStatus = 87;

struct Tally {
  std::atomic<int> compared{0}, runs{0}, cut_by_budget{0}, timed_out{0}, differed{0};
};
Tally& tally() {
  static Tally t;
  return t;
}

class Differential : public testing::TestWithParam<Program> {};

// Runs both builds with one budget and compares; false when a run timed out.
bool compare(const Program& p, std::int64_t budget, const char* what, Outcome* optimised_out) {
  Outcome o = run(p.optimised, p.calls, budget, kTimeoutSeconds);
  ++tally().runs;
  if (o.timed_out) return false;
  Outcome r = run(p.reference, p.calls, budget, kTimeoutSeconds);
  ++tally().runs;
  if (r.timed_out) return false;
  std::string d = difference(o, r);
  if (!d.empty()) ++tally().differed;
  EXPECT_EQ(d, "") << p.name << " with " << what << " " << budget << "\n--- optimised:\n"
                   << o.out.substr(0, 4000) << "\n--- reference:\n"
                   << r.out.substr(0, 4000);
  // The profile form shows the same, and its functions' fuel adds up to the fuel used.
  if (!p.profile.empty()) {
    Outcome f = run(p.profile, p.calls, budget, kTimeoutSeconds);
    ++tally().runs;
    if (f.timed_out) return false;
    std::vector<std::string> mismatches;
    f.out = without_profile(f.out, &mismatches);
    std::string pd = difference(o, f);
    if (!pd.empty()) ++tally().differed;
    EXPECT_EQ(pd, "") << p.name << " (profile form) with " << what << " " << budget
                      << "\n--- optimised:\n" << o.out.substr(0, 4000) << "\n--- profile form:\n"
                      << f.out.substr(0, 4000);
    for (const std::string& m : mismatches) ADD_FAILURE() << p.name << ": " << m;
  }
  if (optimised_out != nullptr) *optimised_out = std::move(o);
  return true;
}

TEST_P(Differential, SameCountersAfterEveryCallInBothPlacements) {
  const Program& p = GetParam();
  Outcome full;
  if (!compare(p, kBudget, "the budget", &full)) {
    ++tally().timed_out;
    GTEST_SKIP() << p.name << " ran past " << kTimeoutSeconds << " s";
  }
  ++tally().compared;
  bool ran_out = full.exited && full.status == kOutOfFuelStatus;
  if (ran_out) ++tally().cut_by_budget;
  if (!p.budget_cuts || HasFailure()) return;
  std::int64_t used = ran_out ? kBudget : (full.has_fuel_left ? kBudget - full.fuel_left : 0);
  for (std::int64_t cut : {used / 2, used - 1}) {
    if (cut <= 0) continue;
    Outcome o;
    if (!compare(p, cut, "a budget cut to", &o)) continue;
    EXPECT_TRUE(o.exited && o.status == kOutOfFuelStatus)
        << p.name << ": a budget of " << cut << " of the " << used << " used must end the run";
  }
}

std::string test_name(const testing::TestParamInfo<Program>& info) {
  std::string n = info.param.name;
  for (char& c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Programs, Differential,
                         testing::ValuesIn(read_manifest(DIFFERENTIAL_MANIFEST)), test_name);

// One line for the longer runs, which count what they compared.
class Summary : public testing::Environment {
 public:
  void TearDown() override {
    Tally& t = tally();
    std::printf(
        "differential: %d programs compared (%d runs, %d ended by the budget), %d past the "
        "time limit, %d differed\n",
        t.compared.load(), t.runs.load(), t.cut_by_budget.load(), t.timed_out.load(),
        t.differed.load());
  }
};
const auto* const kSummary = testing::AddGlobalTestEnvironment(new Summary);

}  // namespace
}  // namespace zev::metering::differential
