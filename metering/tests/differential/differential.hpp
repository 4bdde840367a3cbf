// The differential check of the metering step: the same sources built with the optimised
// placement of the block steps and with the reference placement (the literal per-block updates),
// run through the same calls in fresh processes, must leave the same counters after every call,
// print the same output and end the same way.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace zev::metering::differential {

// One program of the check: its two builds and the calls to make, in order. A call is the name
// of an exported `void()` function, or `name=text` for an exported `void(const char*)` one.
struct Program {
  std::string name;
  std::string optimised;
  std::string reference;
  std::string profile;  // the profile form of the optimised build; empty: none
  std::vector<std::string> calls;
  // Budgets that end the run inside it are tried too, unless the program's threads make the
  // moment of the exhausting commit depend on scheduling.
  bool budget_cuts = true;
};

inline void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// Reads the manifest that the build writes: one program per line, tab-separated fields
// name, optimised module, reference module, profile form (`-`: none), flags (`-` or
// `no-budget-cuts`), calls separated by spaces.
std::vector<Program> read_manifest(const std::string& path);

// What a run of one build showed: everything it wrote to standard output, with a line of the
// counters after each call, and how it ended. A profile form's run also has, after each call, a
// line of the fuel used and the sum of its functions' fuel (kProfileMark).
struct Outcome {
  bool timed_out = false;
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string out;
  // __fuel_remaining after the last call that returned, when one did.
  bool has_fuel_left = false;
  std::int64_t fuel_left = 0;
};

// Loads the module in a fresh child process, sets __fuel_remaining to `budget` and makes the
// calls. A child still running after `timeout_seconds` is killed and reported as timed out.
Outcome run(const std::string& module, const std::vector<std::string>& calls, std::int64_t budget,
            unsigned timeout_seconds);

constexpr const char* kProfileMark = "@@ profile after ";

// The output of a profile form's run without its profile lines (what the optimised build shows);
// `mismatches` gets each profile line whose two sums differ.
std::string without_profile(const std::string& out, std::vector<std::string>* mismatches);

// Empty when the two runs agree; otherwise what differs first, for a failure message.
std::string difference(const Outcome& optimised, const Outcome& reference);

}  // namespace zev::metering::differential
