/*
 * Turns a manifest into programs, runs one build's calls in a child process and compares what two
 * runs left behind. The child's standard output carries both the module's own text and marked
 * lines with counters, and the parent reads the remaining fuel back out of that text. The writers
 * of the marked lines and the code that parses them must therefore change together. For a profile
 * form, the profile lines have to be stripped before its outcome is compared with that of another
 * build.
 */
#include "differential.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "zev/host/child.hpp"
#include "zev/host/module.hpp"
#include "zev/host/profile.hpp"

namespace zev::metering::differential {
namespace {

constexpr const char* kCountersMark = "@@ counters after ";

// Drops empty parts, so repeated separators count as one: "a  b" split at spaces gives a and b.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

void print_counters(const host::LoadedModule& m, const std::string& call) {
  host::Counters c = m.counters();
  // The leading newline puts the mark at the start of a line even when the call's own output did
  // not end with one.
  std::printf("\n%s%s: fuel_remaining=%ld runtime_signature=%lu curr=%ld total=%ld max=%ld\n",
              kCountersMark, call.c_str(), static_cast<long>(c.fuel_remaining),
              static_cast<unsigned long>(c.runtime_signature),
              static_cast<long>(c.curr_memory_usage), static_cast<long>(c.total_memory_usage),
              static_cast<long>(c.max_memory_usage));
  // Without the flush, a later call that dies by a signal would take this buffered line with it.
  std::fflush(stdout);
}

int make_calls(const std::string& module, const std::vector<std::string>& calls,
               std::int64_t budget) {
  host::LoadedModule m(module);
  // The budget is set once, so fuel spent by one call is gone for the next.
  m.set_fuel_remaining(budget);
  const bool profiled = !host::read_profile(m).empty();
  for (const std::string& call : calls) {
    std::size_t eq = call.find('=');
    // Without an equals sign, eq is npos and substr yields the whole call; otherwise the first one
    // splits it, so the text may contain more of them.
    std::string name = call.substr(0, eq);
    void* fn = m.symbol(name.c_str());
    if (fn == nullptr) {
      std::printf("\n@@ %s does not export %s\n", module.c_str(), name.c_str());
      return 2;
    }
    if (eq == std::string::npos) {
      reinterpret_cast<void (*)()>(fn)();
    } else {
      reinterpret_cast<void (*)(const char*)>(fn)(call.c_str() + eq + 1);
    }
    print_counters(m, call);
    if (profiled) {
      std::uint64_t sum = 0;
      for (const host::FunctionFuel& f : host::read_profile(m)) sum += f.fuel;
      // Fuel used is counted from the starting budget, so it covers all calls so far. This line
      // has no leading newline: the counters line has just ended, and a blank line here would
      // survive without_profile and show up as a difference.
      std::printf("%s%s: fuel used %ld, in the functions %lu\n", kProfileMark, call.c_str(),
                  static_cast<long>(budget - m.counters().fuel_remaining),
                  static_cast<unsigned long>(sum));
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

std::vector<Program> read_manifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<Program> programs;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields = split(line, '\t');
    if (fields.empty()) continue;
    if (fields.size() != 6) throw std::runtime_error("bad manifest line: " + line);
    // The initialisers follow the member order of Program, which puts calls before the flag, while
    // the manifest has the flags first. The profile column needs its dash because split drops
    // empty fields, which would leave five and reject the line.
    programs.push_back({fields[0], fields[1], fields[2], fields[3] == "-" ? "" : fields[3],
                        split(fields[5], ' '),
                        fields[4].find("no-budget-cuts") == std::string::npos});
  }
  return programs;
}

Outcome run(const std::string& module, const std::vector<std::string>& calls, std::int64_t budget,
            unsigned timeout_seconds) {
  host::ChildOutcome child = host::run_in_child([&] {
    // Set inside the child, so the limit covers loading the module as well as the calls, and only
    // the child is ended by it.
    alarm(timeout_seconds);
    return make_calls(module, calls, budget);
  });
  Outcome r;
  r.timed_out = !child.exited && child.signal == SIGALRM;
  r.exited = child.exited;
  r.status = child.status;
  r.signal = child.signal;
  r.out = std::move(child.out);
  // The last mark belongs to the last call that returned. If none did, has_fuel_left stays false.
  std::size_t last = r.out.rfind(kCountersMark);
  if (last != std::string::npos) {
    std::size_t at = r.out.find("fuel_remaining=", last);
    if (at != std::string::npos) {
      r.has_fuel_left = true;
      // 15 is the length of "fuel_remaining="; stoll stops at the space after the number, so
      // "fuel_remaining=120 runtime_signature=7" gives 120.
      r.fuel_left = std::stoll(r.out.substr(at + 15));
    }
  }
  return r;
}

std::string without_profile(const std::string& out, std::vector<std::string>* mismatches) {
  std::string kept;
  std::istringstream in(out);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (line.rfind(kProfileMark, 0) == 0) {
      long used = -1;
      unsigned long sum = 0;
      std::size_t at = line.find(": fuel used ");
      // A line that does not parse counts as a mismatch too. A negative amount is rejected before
      // the cast, which would turn it into a huge unsigned number. Used 120 against a sum of 120
      // passes; 120 against 118 is reported.
      if (at == std::string::npos ||
          std::sscanf(line.c_str() + at, ": fuel used %ld, in the functions %lu", &used, &sum) != 2 ||
          used < 0 || static_cast<unsigned long>(used) != sum) {
        mismatches->push_back(line);
      }
      continue;
    }
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  // getline hides whether the last line ended with a newline, so it is restored from the input.
  if (!out.empty() && out.back() == '\n') kept += '\n';
  return kept;
}

std::string difference(const Outcome& optimised, const Outcome& reference) {
  std::ostringstream d;
  if (optimised.exited != reference.exited || optimised.status != reference.status ||
      optimised.signal != reference.signal) {
    d << "ended differently: optimised " << (optimised.exited ? "exit " : "signal ")
      << (optimised.exited ? optimised.status : optimised.signal) << ", reference "
      << (reference.exited ? "exit " : "signal ")
      << (reference.exited ? reference.status : reference.signal) << "\n";
  }
  if (optimised.out != reference.out) {
    std::istringstream a(optimised.out), b(reference.out);
    std::string la, lb;
    int line = 0;
    while (true) {
      bool more_a = static_cast<bool>(std::getline(a, la));
      bool more_b = static_cast<bool>(std::getline(b, lb));
      ++line;
      if (!more_a && !more_b) break;
      if (!more_a) la = "<end of output>";
      if (!more_b) lb = "<end of output>";
      if (la != lb) {
        d << "output differs at line " << line << ":\n  optimised: " << la
          << "\n  reference: " << lb << "\n";
        break;
      }
    }
  }
  return d.str();
}

}  // namespace zev::metering::differential
