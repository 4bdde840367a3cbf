// Metering through real metered modules (fixtures built with zev_add_metered_module), loaded
// by the host library as the benchmarking host loads a module.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zev/host/checked_heap.hpp"
#include "zev/host/child.hpp"
#include "zev/host/module.hpp"
#include "zev/metering.hpp"

namespace {

using zev::host::Counters;
using zev::host::LoadedModule;
using zev::host::run_in_child;

struct Fixture {
  // Budgets of their own are set by the tests that need one.
  explicit Fixture(const char* path = FIXTURE_MODULE) : m(path) {
    m.set_fuel_remaining(INT64_MAX / 2);
  }

  LoadedModule m;  // first: the function pointers below are looked up in it

  template <class F>
  F* fn(const char* name) {
    void* p = m.symbol(name);
    if (p == nullptr) throw std::runtime_error(std::string("fixture lacks ") + name);
    return reinterpret_cast<F*>(p);
  }

  std::uint64_t (*loop)(int) = fn<std::uint64_t(int)>("fx_loop");
  int (*constant)() = fn<int()>("fx_constant");
  void* (*alloc)(std::size_t, std::size_t) = fn<void*(std::size_t, std::size_t)>("fx_alloc");
  void* (*resize)(void*, std::size_t, std::size_t, std::size_t) =
      fn<void*(void*, std::size_t, std::size_t, std::size_t)>("fx_resize");
  void (*release)(void*, std::size_t,
                  std::size_t) = fn<void(void*, std::size_t, std::size_t)>("fx_release");
  void (*add_pending)(std::int64_t,
                      std::uint64_t) = fn<void(std::int64_t, std::uint64_t)>("fx_raw_add_pending");
  std::int64_t (*pending_fuel)() = fn<std::int64_t()>("fx_raw_pending_fuel");
  int (*raw_catch)(int) = fn<int(int)>("fx_raw_catch");
};

// The loaded fixture is shared by the tests of this process; they look at changes only.
Fixture& fx() {
  static Fixture* f = new Fixture();
  return *f;
}

struct Delta {
  std::int64_t fuel;
  std::uint64_t sig;
};

template <class Work>
Delta measure(LoadedModule& m, Work work) {
  Counters before = m.counters();
  work();
  Counters after = m.counters();
  return {before.fuel_remaining - after.fuel_remaining,
          before.runtime_signature ^ after.runtime_signature};
}

TEST(Fuel, BudgetEqualToTheFuelUsedLeavesZeroAndOneLessExits87) {
  auto child = run_in_child([] {
    Fixture f;
    std::int64_t used = measure(f.m, [&] { f.loop(50); }).fuel;
    f.m.set_fuel_remaining(used);
    f.loop(50);
    Counters c = f.m.counters();
    std::printf("used=%ld left=%ld sig=%lu\n", static_cast<long>(used),
                static_cast<long>(c.fuel_remaining),
                static_cast<unsigned long>(c.runtime_signature));
    f.m.set_fuel_remaining(used - 1);
    f.loop(50);
    std::printf("still running\n");
    return 0;
  });
  ASSERT_TRUE(child.exited) << "signal " << child.signal;
  EXPECT_EQ(child.status, 87);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(child.out, m, std::regex("used=(\\d+) left=(-?\\d+) sig=(\\d+)\n")))
      << child.out;
  EXPECT_GT(std::stol(m[1]), 50);
  EXPECT_EQ(m[2], "0");
  // The message carries the signature committed so far: the crossing commit folds nothing.
  EXPECT_EQ(m.suffix().str(), "\nRuntime signature: " + m[3].str() + "\n");
}

TEST(Signature, BlockEnteredTwiceCancelsOut) {
  // Three passes through the loop body enter its block twice more than one pass does.
  Delta one = measure(fx().m, [] { fx().loop(1); });
  Delta two = measure(fx().m, [] { fx().loop(2); });
  Delta three = measure(fx().m, [] { fx().loop(3); });
  EXPECT_EQ(three.sig, one.sig);
  EXPECT_NE(two.sig, one.sig);
  EXPECT_NE(one.sig, 0u);
  EXPECT_GT(three.fuel, two.fuel);
  EXPECT_GT(two.fuel, one.fuel);
}

TEST(Signature, SamePathOnTwoThreadsCancelsOut) {
  Delta one = measure(fx().m, [] { fx().loop(3); });
  ASSERT_NE(one.sig, 0u);
  Delta two = measure(fx().m, [] {
    std::thread a([] { fx().loop(3); });
    std::thread b([] { fx().loop(3); });
    a.join();
    b.join();
  });
  EXPECT_EQ(two.sig, 0u);
  EXPECT_EQ(two.fuel, 2 * one.fuel);
}

TEST(Commit, WithNothingPendingTouchesNothing) {
  Delta d = measure(fx().m, [] { EXPECT_EQ(fx().constant(), 7); });
  EXPECT_EQ(d.fuel, 0);
  EXPECT_EQ(d.sig, 0u);
}

TEST(Commit, ConstantOnlyFunctionCommitsWhatItsCallersLeftPending) {
  Delta raw = measure(fx().m, [] { fx().add_pending(123, 0xabcdef); });
  EXPECT_EQ(raw.fuel, 0);
  EXPECT_EQ(raw.sig, 0u);
  Delta d = measure(fx().m, [] { fx().constant(); });
  EXPECT_EQ(d.fuel, 123);
  EXPECT_EQ(d.sig, 0xabcdefu);
}

TEST(Commit, UnwindingLeavesChargesPendingForTheNextReturn) {
  Delta thrown = measure(fx().m, [] { EXPECT_EQ(fx().raw_catch(20), 1); });
  EXPECT_EQ(thrown.fuel, 0) << "a function left by unwinding must not commit";
  std::int64_t pending = fx().pending_fuel();
  EXPECT_GT(pending, 20);
  Delta d = measure(fx().m, [] { fx().constant(); });
  EXPECT_EQ(d.fuel, pending);
  EXPECT_NE(d.sig, 0u);
}

TEST(Linking, WhichCopyOfASharedInlineFunctionRunsDoesNotDependOnLinkOrder) {
  std::vector<std::int64_t> metered;
  for (const char* path : {FIXTURE_MODULE, FIXTURE_MODULE_REVERSED}) {
    Fixture f(path);
    auto metered_side = f.fn<int(int)>("fx_metered_side");
    auto unmetered_side = f.fn<int(int)>("fx_unmetered_side");
    Delta u = measure(f.m, [&] { unmetered_side(50); });
    Delta m = measure(f.m, [&] { metered_side(50); });
    EXPECT_EQ(u.fuel, 0) << path << ": unmetered code ran a metered copy";
    EXPECT_GT(m.fuel, 50) << path << ": metered code ran the unmetered copy";
    metered.push_back(m.fuel);
  }
  EXPECT_EQ(metered[0], metered[1]);
}

// --- Memory accounting: each scenario runs in a freshly loaded module in a child process. ---

using Snapshot = std::array<std::int64_t, 3>;  // current, total, peak

template <class Scenario>
std::vector<Snapshot> memory_scenario(Scenario scenario) {
  auto child = run_in_child([&] {
    Fixture f;
    auto snap = [&] {
      Counters c = f.m.counters();
      std::printf("%ld %ld %ld\n", static_cast<long>(c.curr_memory_usage),
                  static_cast<long>(c.total_memory_usage), static_cast<long>(c.max_memory_usage));
    };
    scenario(f, snap);
    return 0;
  });
  EXPECT_TRUE(child.exited && child.status == 0) << child.out;
  std::vector<Snapshot> snaps;
  std::istringstream in(child.out);
  Snapshot s;
  while (in >> s[0] >> s[1] >> s[2]) snaps.push_back(s);
  return snaps;
}

TEST(Memory, AllocationsRaiseCurrentAndTotalAndFeedThePeakTheUsageBefore) {
  auto s = memory_scenario([](Fixture& f, auto snap) {
    f.alloc(100, 8);
    snap();
    f.alloc(50, 8);
    snap();
  });
  EXPECT_EQ(s, (std::vector<Snapshot>{{100, 100, 0}, {150, 150, 100}}));
}

TEST(Memory, ResizesAndReleases) {
  struct Case {
    const char* name;
    std::size_t from, to;
    Snapshot after;
    bool direct = false;  // the host's resize called by metered code itself
  };
  for (const Case& c :
       {Case{"grow 16 to 48", 16, 48, {48, 48, 16}}, Case{"shrink 48 to 16", 48, 16, {16, 48, 48}},
        Case{"shrink 48 to 0 is a release", 48, 0, {0, 48, 0}},
        Case{"grow from no storage is an allocation", 0, 32, {32, 32, 0}},
        Case{"direct resize 16 to 48", 16, 48, {48, 48, 16}, true},
        Case{"direct resize 48 to 0 is a release", 48, 0, {0, 48, 0}, true}}) {
    auto s = memory_scenario([&](Fixture& f, auto snap) {
      void* p = f.alloc(c.from, 8);
      snap();
      p = c.direct ? f.fn<void*(void*, std::size_t, std::size_t, std::size_t)>("fx_host_resize")(
                         p, c.from, 8, c.to)
                   : f.resize(p, c.from, 8, c.to);
      snap();
      f.release(p, c.to, 8);
      snap();
    });
    ASSERT_EQ(s.size(), 3u) << c.name;
    EXPECT_EQ(s[0],
              (Snapshot{static_cast<std::int64_t>(c.from), static_cast<std::int64_t>(c.from), 0}))
        << c.name;
    EXPECT_EQ(s[1], c.after) << c.name;
    EXPECT_EQ(s[2], (Snapshot{0, c.after[1], c.after[2]})) << c.name;
  }
}

TEST(Memory, ZeroBytesAndUnrepresentableRequestsMoveNothing) {
  auto s = memory_scenario([](Fixture& f, auto snap) {
    auto before = zev::host::heap_stats().allocations;
    void* p = f.alloc(0, 8);
    f.release(p, 0, 8);
    std::printf("%d 0 0\n", static_cast<int>(zev::host::heap_stats().allocations - before));
    snap();
    auto unrepresentable = f.fn<int(std::size_t)>("fx_unrepresentable");
    std::printf("%d 0 0\n", unrepresentable(SIZE_MAX / 4));
    snap();
  });
  EXPECT_EQ(s, (std::vector<Snapshot>{{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {0, 0, 0}}))
      << "0 bytes must not reach the host; an unrepresentable array request must fail";
}

TEST(Memory, CxxNewAndDeleteInAllFormsBalance) {
  auto s = memory_scenario([](Fixture& f, auto snap) {
    auto cxx_heap = f.fn<int(int)>("fx_cxx_heap");
    auto live = zev::host::heap_stats().live_blocks;
    cxx_heap(10);
    snap();
    std::printf("%ld 0 0\n", static_cast<long>(zev::host::heap_stats().live_blocks - live));
  });
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0][0], 0) << "every byte allocated was released, sized or unsized";
  EXPECT_GT(s[0][1], 10 * 40 + 110 + 64);
  EXPECT_GT(s[0][2], 0);
  EXPECT_EQ(s[1][0], 0) << "no block left on the host heap";
}

TEST(Memory, ExceptionObjectsComeFromTheHostHeapAndGoBackToIt) {
  auto child = run_in_child([] {
    Fixture f;
    auto throw_int = f.fn<int(int)>("fx_throw_int");
    zev::host::HeapStats before = zev::host::heap_stats();
    int caught = throw_int(41);
    zev::host::HeapStats after = zev::host::heap_stats();
    Counters c = f.m.counters();
    std::printf("%d %lu %lu %lu %ld\n", caught,
                static_cast<unsigned long>(after.allocations - before.allocations),
                static_cast<unsigned long>(after.releases - before.releases),
                static_cast<unsigned long>(after.live_blocks - before.live_blocks),
                static_cast<long>(c.total_memory_usage));
    return 0;
  });
  ASSERT_TRUE(child.exited && child.status == 0) << child.out;
  // One block for the exception object, released when the handler ends; the counters follow
  // what metered code asks of the allocator, which a throw does not.
  EXPECT_EQ(child.out, "42 1 1 0 0\n");
}

TEST(Memory, FailedAllocationStaysCountedThenCallsTheFailureHandler) {
  auto child = run_in_child([] {
    Fixture f;
    zev::host::set_alloc_failure_hook([&](std::size_t size, std::size_t align) {
      Counters c = f.m.counters();
      std::printf("handler %zu %zu: %ld %ld %ld\n", size, align,
                  static_cast<long>(c.curr_memory_usage), static_cast<long>(c.total_memory_usage),
                  static_cast<long>(c.max_memory_usage));
    });
    zev::host::heap_fail_next();
    f.alloc(100, 8);
    std::printf("returned\n");
    return 0;
  });
  EXPECT_FALSE(child.exited);
  EXPECT_EQ(child.signal, SIGABRT);
  EXPECT_EQ(child.out, "handler 100 8: 100 100 0\n");
}

// --- Functions that end in an intrinsic, an asm goto or a call (fixtures/closing.cpp), built at
// -O2 and -O0 with both placements of the block steps. ---

std::string closing_module(const std::string& level, const std::string& placement) {
  return std::string(CLOSING_MODULE_DIR) + "/libmetering_closing_" + level + "_" + placement +
         ".so";
}

using ClosingCall = void (*)(void* fn, int n);
template <class R>
constexpr ClosingCall call_returning = [](void* fn, int n) { reinterpret_cast<R (*)(int)>(fn)(n); };

struct ClosingCase {
  const char* name;
  ClosingCall call;
};
constexpr ClosingCase kClosingCases[] = {
    {"fx_end_memcpy", call_returning<void>},        {"fx_end_memset", call_returning<void>},
    {"fx_end_rotl", call_returning<std::uint32_t>}, {"fx_end_fabs", call_returning<double>},
    {"fx_end_popcount", call_returning<int>},       {"fx_end_sqrt", call_returning<double>},
    {"fx_end_call", call_returning<std::uint64_t>}, {"fx_end_asm_goto", call_returning<int>},
};

TEST(ClosingCalls, EveryChargeReachesTheCountersExactlyAsWithTheLiteralSteps) {
  for (const char* level : {"O2", "O0"}) {
    LoadedModule optimised(closing_module(level, "optimised"));
    LoadedModule reference(closing_module(level, "reference"));
    optimised.set_fuel_remaining(INT64_MAX / 2);
    reference.set_fuel_remaining(INT64_MAX / 2);
    for (const ClosingCase& c : kClosingCases) {
      for (int n : {0, 1, 2, 3, 1000}) {
        Delta o = measure(optimised, [&] { c.call(optimised.symbol(c.name), n); });
        Delta r = measure(reference, [&] { c.call(reference.symbol(c.name), n); });
        EXPECT_GT(o.fuel, n) << level << " " << c.name << "(" << n << ")";
        EXPECT_EQ(o.fuel, r.fuel) << level << " " << c.name << "(" << n << ")";
        EXPECT_EQ(o.sig, r.sig) << level << " " << c.name << "(" << n << ")";
      }
    }
  }
}

TEST(ClosingCalls, ABudgetOfZeroEndsTheProcessAtTheirReturn) {
  for (const char* level : {"O2", "O0"}) {
    for (const ClosingCase& c : kClosingCases) {
      auto child = run_in_child([&] {
        LoadedModule m(closing_module(level, "optimised"));
        m.set_fuel_remaining(0);
        c.call(m.symbol(c.name), 1000);
        return 0;
      });
      EXPECT_TRUE(child.exited && child.status == 87)
          << level << " " << c.name << ": " << child.out;
    }
  }
}

// --- What the pass puts into the code: structural checks on the IR of a small source. ---

// What the compiler with the pass writes for `source` (flags such as -O2, -S or -emit-llvm).
std::string compile(const std::string& flags, const char* source = IR_SOURCE) {
  std::string cmd = std::string(CLANGXX) + " -std=c++20 " + flags +
                    " -fpass-plugin=" + METERING_PASS + " -S -o - " + source;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

std::string compile_to_ir(const std::string& opt, const char* source = IR_SOURCE) {
  return compile(opt + " -emit-llvm", source);
}

std::string function_body(const std::string& ir, const std::string& name) {
  std::size_t start = ir.find("@" + name + "(");
  start = ir.rfind("define ", start);
  std::size_t end = ir.find("\n}\n", start);
  if (start == std::string::npos || end == std::string::npos) return "";
  return ir.substr(start, end - start);
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The commit is inline: a subtraction from the fuel budget and a fold into the signature, both
// atomic, on each normal way out. On x86-64 the subtraction is a locked `sub` whose sign flag
// is the test of the budget, elsewhere an atomic read-modify-write.
constexpr const char* kCommitFuel = "atomicrmw sub i64* @__zev_fuel_remaining";
constexpr const char* kCommitFuelLocked =
    "asm sideeffect \"lock subq $1, $0\\0A\\09jl ${2:l}\", "
    "\"*m,r,i,~{cc},~{memory},~{dirflag},~{fpsr},~{flags}\"(i64* elementtype(i64) "
    "@__zev_fuel_remaining";
// On AArch64 without LSE, an exclusive load/store loop written inline (where an atomic operation
// would become a call of an out-of-line helper).
constexpr const char* kCommitFuelExclusive = "ldxr $0, [$3]\\0A\\09sub $1, $0, $4";
int count_fuel_commits(const std::string& body) {
  return count(body, kCommitFuel) + count(body, kCommitFuelLocked) +
         count(body, kCommitFuelExclusive);
}
constexpr const char* kCommitSignatureAtomic = "atomicrmw xor i64* @__zev_runtime_signature";
constexpr const char* kCommitSignatureExclusive = "ldxr $0, [$2]\\0A\\09eor $0, $0, $3";
int count_signature_commits(const std::string& body) {
  return count(body, kCommitSignatureAtomic) + count(body, kCommitSignatureExclusive);
}
// Its report of an exhausted budget is a jump to the runtime, written as a tail call and a
// `ret` that never runs.
constexpr const char* kReport = "@__zev_fuel_exhausted to";
// The accumulators: the two halves of one thread-local block.
constexpr const char* kFuelAccumulator =
    "getelementptr inbounds ([2 x i64], [2 x i64]* @__thread_local_accumulators, i64 0, i64 0)";

// The instructions of the block that contains `what`, up to it.
std::string block_up_to(const std::string& body, const std::string& what) {
  std::size_t at = body.find(what);
  if (at == std::string::npos) return "";
  std::size_t start = body.rfind("\n\n", at);
  return body.substr(start == std::string::npos ? 0 : start, at - start);
}

TEST(Pass, CommitsOnceOnEachNormalWayOutAndNowhereElse) {
  for (const char* opt : {"-O2", "-O0"}) {
    std::string ir = compile_to_ir(opt);
    ASSERT_FALSE(ir.empty()) << opt;
    for (const char* fn : {"constant_only", "tail_caller", "loop_with_calls", "with_cleanup"}) {
      std::string body = function_body(ir, fn);
      ASSERT_FALSE(body.empty()) << opt << " " << fn;
      int rets = count(body, "\n  ret ") - count(body, kReport);
      EXPECT_GE(rets, 1);
      EXPECT_EQ(count(body, kReport), rets) << opt << " " << fn << "\n" << body;
      EXPECT_EQ(count_fuel_commits(body), rets) << opt << " " << fn << "\n" << body;
      EXPECT_EQ(count_signature_commits(body), rets) << opt << " " << fn << "\n" << body;
      EXPECT_EQ(count(body, "call void @__commit_tls()"), 0) << opt << " " << fn;
    }
    // A constant-only function has no step: its commit reads the fuel accumulator and adds
    // nothing to it.
    std::string constant = function_body(ir, "constant_only");
    EXPECT_EQ(count(constant, std::string("load i64, i64* ") + kFuelAccumulator), 1) << constant;
    EXPECT_EQ(count(constant, " = add "), 0) << constant;
    // Before a call that may commit, the charges so far are written back.
    std::string before_call =
        block_up_to(function_body(ir, "loop_with_calls"), "call i32 @callee(");
    bool written_back = false;
    std::istringstream lines(before_call);
    for (std::string line; std::getline(lines, line);) {
      written_back = written_back || (line.find("  store i64 ") == 0 &&
                                      line.find(kFuelAccumulator) != std::string::npos);
    }
    EXPECT_TRUE(written_back) << opt << before_call;
  }
}

TEST(Pass, ClosingTailCallStaysATailCallAfterTheCommit) {
  std::string body = function_body(compile_to_ir("-O2"), "tail_caller");
  std::size_t commit =
      std::min(body.find(kCommitSignatureAtomic), body.find(kCommitSignatureExclusive));
  std::size_t tail = body.find("tail call i32 @callee(");
  ASSERT_NE(tail, std::string::npos) << body;
  ASSERT_NE(commit, std::string::npos) << body;
  EXPECT_LT(commit, tail);
  std::size_t next = body.find("\n  ", body.find('\n', tail));
  EXPECT_EQ(body.substr(next, 6), "\n  ret") << body;
}

// The object file of such a unit would otherwise list the accumulators as undefined symbols
// without their thread-local type, and the link of the module fails.
TEST(Pass, AUnitThatNeverWritesTheAccumulatorsBackDoesNotReferenceThem) {
  for (const char* opt : {"-O2", "-O0"}) {
    std::string ir = compile_to_ir(opt, ENDLESS_SOURCE);
    ASSERT_NE(ir.find("define"), std::string::npos) << opt;
    EXPECT_EQ(ir.find("__thread_local_"), std::string::npos) << opt << "\n" << ir;
  }
}

// The commit needs no call on its common path, so a leaf function stays a leaf: no call and no
// saved return address, on x86-64 and on AArch64 with and without LSE.
TEST(Pass, ALeafFunctionCommitsWithoutACallOrAFrame) {
  struct Target {
    const char* flags;
    std::vector<const char*> required;  // in the function's code
    std::vector<const char*> forbidden;
  };
  const Target targets[] = {
      {"--target=x86_64-linux-gnu", {"lock\t\tsubq", "lock\t\txorq"}, {"call", "push"}},
      {"--target=aarch64-linux-gnu", {"ldxr", "stxr", "b.lt"}, {"\tbl\t", "x30", "__aarch64_"}},
      {"--target=aarch64-linux-gnu -march=armv8.1-a",
       {"ldadd", "ldeor"},
       {"\tbl\t", "x30", "__aarch64_", "ldxr"}},
  };
  for (const Target& t : targets) {
    std::string out = compile(std::string(t.flags) + " -O2 -fPIC");
    std::size_t start = out.find("\nconstant_only:");
    std::size_t end = out.find(".Lfunc_end", start);
    ASSERT_NE(start, std::string::npos) << t.flags << "\n" << out;
    std::string code = out.substr(start, end - start);
    for (const char* what : t.required)
      EXPECT_GE(count(code, what), 1) << t.flags << " " << what << "\n" << code;
    for (const char* what : t.forbidden)
      EXPECT_EQ(count(code, what), 0) << t.flags << " " << what << "\n" << code;
  }
}

TEST(Pass, AccumulatorsAreInitialExecThreadLocalsAndConstantsAreReproducible) {
  std::string a = compile_to_ir("-O2");
  EXPECT_NE(a.find("@__thread_local_accumulators = external hidden thread_local(initialexec) "
                   "global [2 x i64]"),
            std::string::npos);
  EXPECT_EQ(a, compile_to_ir("-O2"));
}

// --- Ways out of the meter that are charged, each in a child process of its own. ---

// A budget of -2^63: the first charge takes it below -2^63, which a 64-bit subtraction wraps to
// a large positive budget. The test sees the true difference: the run ends, in the inline
// commit and in __check_fuel (which the reference placement's commit calls).
TEST(Fuel, ABudgetOfInt64MinEndsTheRunAtTheFirstCharge) {
  struct Case {
    const char* name;
    void (*call)(Fixture&);
  };
  const Case cases[] = {
      {"inline commit", [](Fixture& f) { f.loop(10); }},
      {"__check_fuel(1)", [](Fixture& f) { f.fn<void(std::uint64_t)>("fx_check_fuel")(1); }},
  };
  for (const Case& c : cases) {
    auto child = run_in_child([&] {
      Fixture f;
      f.m.set_fuel_remaining(INT64_MIN);
      c.call(f);
      std::printf("still running\n");
      return 0;
    });
    EXPECT_TRUE(child.exited && child.status == 87) << c.name << ": " << child.out;
    EXPECT_EQ(child.out.find("still running"), std::string::npos) << c.name;
  }
}

// Many threads crossing the budget at once: every line printed is whole, there is one, and
// the process ends once (status 87).
TEST(Fuel, ManyThreadsCrossingTheBudgetPrintOneWholeLineAndEndOnce) {
  for (int round = 0; round < 20; ++round) {
    auto child = run_in_child([] {
      alarm(60);  // a run that never ends is a failure, not a hang
      Fixture f;
      f.m.set_fuel_remaining(200000);
      f.fn<void(int)>("fx_cross_budget")(32);
      return 0;
    });
    ASSERT_TRUE(child.exited) << "round " << round << ": signal " << child.signal;
    EXPECT_EQ(child.status, 87) << "round " << round;
    EXPECT_TRUE(std::regex_match(child.out, std::regex("\nRuntime signature: \\d+\n")))
        << "round " << round << ": [" << child.out << "]";
  }
}

// A thread's charges still pending when it ends are committed, also when it ends by
// pthread_exit from inside a loop whose charges are held in registers.
TEST(Threads, ChargesPendingAtTheEndOfAThreadAreCommittedAlsoAfterPthreadExit) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // The thread sanitizer gives every function a cleanup; pthread_exit's unwind (the C library's
  // unwinder) then runs the module's statically linked personality routine on its own context,
  // which aborts.
  GTEST_SKIP() << "pthread_exit through instrumented frames of a module with its own unwinder";
#endif
#endif
  auto work = fx().fn<void(int, int)>("fx_thread_work");
  for (int exit_early : {0, 1}) {
    Delta none = measure(fx().m, [&] { work(0, exit_early); });
    Delta some = measure(fx().m, [&] { work(100000, exit_early); });
    EXPECT_GE(some.fuel - none.fuel, 100000) << "pthread_exit " << exit_early;
  }
}

// Nothing metered runs when a thread that called into the module ends: the deferred panic's
// storage has no destructor to register.
TEST(Threads, CountersDoNotMoveWhenTheCallingThreadEnds) {
  auto child = run_in_child([] {
    Fixture f;
    Counters after_call{}, after_end{};
    int raised = 0;
    std::thread t([&] {
      raised = f.fn<int()>("fx_deferred_panic")();
      after_call = f.m.counters();
    });
    t.join();
    after_end = f.m.counters();
    std::printf("%d %d %d\n", raised, after_call.fuel_remaining == after_end.fuel_remaining,
                after_call.runtime_signature == after_end.runtime_signature);
    return 0;
  });
  EXPECT_TRUE(child.exited && child.status == 0) << child.out;
  EXPECT_EQ(child.out, "1 1 1\n");
}

// --- What the metering step refuses when it compiles metered code: each row is a unit that
// must not compile, and the message that names the construct and where it is. ---

struct Refusal {
  const char* name;
  const char* source;
  const char* message;
};
const Refusal kRefusals[] = {
    {"a function under the runtime's prefix", "extern \"C\" int __zev_work(int n) { return n; }",
     "'__zev_work' is a name reserved for the metering runtime"},
    {"work in a global initialiser", "int work(); int g = work();",
     "code that runs when the module is loaded or unloaded"},
    {"a constructor function",
     "volatile int g; __attribute__((constructor)) static void at_load() { g = 1; }",
     "code that runs when the module is loaded or unloaded"},
    {"a loop inside one asm statement",
     "int f(int n) { asm volatile(\"1: dec %0\\n jnz 1b\" : \"+r\"(n)); return n; }",
     "an asm statement is not metered"},
    {"file-scope asm", "asm(\".text\\nwork: ret\");", "file-scope asm is not metered"},
    {"a naked function", "__attribute__((naked)) void f() {}", "a naked function cannot be metered"},
    {"a store into the fuel budget",
     "#include <atomic>\nextern \"C\" std::atomic<long> __fuel_remaining;\n"
     "void f(long v) { __fuel_remaining.store(v); }",
     "'__fuel_remaining', a counter of the metering runtime"},
    {"a store into the device layer's fuel",
     "extern \"C\" unsigned long __vorlin_fuel_used; void f() { __vorlin_fuel_used = 0; }",
     "store to '__vorlin_fuel_used', a counter of the device layer"},
    {"a C library leaf routine defined by the module",
     "extern \"C\" unsigned long strnlen(const char* s, unsigned long n) { return n; }",
     "defines 'strnlen', a C library routine that metered code calls as a leaf"},
    {"a signal handler (leaving a function from it)",
     "#include <signal.h>\nstatic void h(int) {}\nvoid f() { signal(SIGSEGV, h); }",
     "call of 'signal': installs a signal handler"},
    {"sigaction", "#include <signal.h>\nvoid f(struct sigaction* a) { sigaction(SIGILL, a, 0); }",
     "call of 'sigaction'"},
    {"the address of sigaction",
     "#include <signal.h>\nvoid* f() { return reinterpret_cast<void*>(&sigaction); }",
     "address of 'sigaction' taken"},
    {"dlopen and dlsym",
     "#include <dlfcn.h>\nvoid* f() { return dlsym(dlopen(\"libcublas.so.12\", 1), \"x\"); }",
     "call of 'dlopen'"},
    {"fork", "#include <unistd.h>\nint f() { return fork(); }", "call of 'fork'"},
    {"mprotect", "#include <sys/mman.h>\nint f(void* p) { return mprotect(p, 4096, 7); }",
     "call of 'mprotect'"},
    {"syscall", "#include <unistd.h>\nlong f() { return syscall(39); }", "call of 'syscall'"},
    {"an exit handler", "#include <cstdlib>\nvoid h() {}\nvoid f() { std::atexit(h); }",
     "call of 'atexit': registers code to run at thread or process exit"},
    {"a static object with a destructor",
     "#include <string>\nconst std::string& f() { static std::string s(40, 'x'); return s; }",
     "call of '__cxa_atexit'"},
    {"a thread-local object with a destructor",
     "#include <string>\nstd::string& f() { thread_local std::string s(40, 'x'); return s; }",
     "call of '__cxa_thread_atexit'"},
    {"the device layer's raw cuBLAS table",
     "namespace vorlin::cublas::sys { struct Lib; const Lib& culib(); }\n"
     "const void* f() { return &vorlin::cublas::sys::culib(); }",
     "call of 'vorlin::cublas::sys::culib()'"},
    {"a raw driver allocation",
     "namespace vorlin::driver::sys { int cuMemAlloc_v2(unsigned long long*, unsigned long); }\n"
     "int f(unsigned long long* p) { return vorlin::driver::sys::cuMemAlloc_v2(p, 1 << 26); }",
     "call of 'vorlin::driver::sys::cuMemAlloc_v2"},
    {"charging the GPU counters",
     "namespace vorlin { struct RTSigFuel { static void charge(unsigned long, unsigned long); }; }\n"
     "void f(unsigned long n) { vorlin::RTSigFuel::charge(0 - n, 0); }",
     "call of 'vorlin::RTSigFuel::charge(unsigned long, unsigned long)': moves the GPU counters"},
    {"taking the GPU fuel",
     "namespace vorlin { struct RTSigFuel { static unsigned long take_fuel_used(); }; }\n"
     "unsigned long f() { return vorlin::RTSigFuel::take_fuel_used(); }",
     "call of 'vorlin::RTSigFuel::take_fuel_used()': moves the GPU counters"},
    {"taking the GPU fuel by its exchange",
     "#include <atomic>\nextern \"C\" unsigned long __vorlin_fuel_used;\n"
     "unsigned long f() { return std::atomic_ref<unsigned long>(__vorlin_fuel_used).exchange(0); }",
     "'__vorlin_fuel_used', a counter of the device layer"},
    {"the device layer's fuel handed to the module's own function",
     "extern \"C\" unsigned long __vorlin_fuel_used;\n"
     "__attribute__((noinline)) void zero(unsigned long* p) { *p = 0; }\n"
     "void f() { zero(&__vorlin_fuel_used); }",
     "address of '__vorlin_fuel_used', a counter of the device layer, passed to 'zero"},
    // Contexts and streams of metered code's own (the real headers of the device layer).
    {"a context of its own",
     "#include \"driver/safe/launch.hpp\"\n"
     "auto f() { return vorlin::driver::safe::CudaContext::create(0); }",
     "call of 'vorlin::driver::safe::CudaContext::create(unsigned long)': makes a context or "
     "stream of its own"},
    {"the context's default stream",
     "#include \"driver/safe/launch.hpp\"\n"
     "auto f(vorlin::driver::safe::CudaContext& c) { return c.default_stream(); }",
     "call of 'vorlin::driver::safe::CudaContext::default_stream()': makes a context or stream"},
    {"a new stream",
     "#include \"driver/safe/launch.hpp\"\n"
     "auto f(vorlin::driver::safe::CudaContext& c) { return c.new_stream(); }",
     "call of 'vorlin::driver::safe::CudaContext::new_stream()': makes a context or stream"},
    {"a fuel-check stream checked by a module of its own",
     "#include \"driver/safe/launch.hpp\"\nusing namespace vorlin::driver::safe;\n"
     "auto f(CudaContext& c, std::shared_ptr<CudaModule> own) {\n"
     "  return c.fuel_check_stream(own, std::make_shared<GpuFuelAccount>()); }",
     "call of 'vorlin::driver::safe::CudaContext::fuel_check_stream("},
    {"a stream made from its parts",
     "#include \"driver/safe/launch.hpp\"\nusing namespace vorlin::driver::safe;\n"
     "CudaStream* f(std::shared_ptr<CudaContext> c) { return new CudaStream({}, c, nullptr, false); }",
     "call of 'vorlin::driver::safe::CudaStream::CudaStream("},
    // Definitions in the device layer's namespace written by the module: an explicit
    // specialisation is a friend of the layer's classes.
    {"a specialisation of the buffer template that un-counts memory",
     "#include \"driver/safe/launch.hpp\"\nstruct Mine { int x; };\n"
     "template <> class vorlin::driver::safe::CudaSlice<Mine> {\n public:\n"
     "  static void uncount(CudaStream& s) { (void)s.device_free(0, 1ull << 30); }\n};\n"
     "void f(vorlin::driver::safe::CudaStream& s) {\n"
     "  vorlin::driver::safe::CudaSlice<Mine>::uncount(s); }",
     "defines 'vorlin::driver::safe::CudaSlice<Mine>::uncount(vorlin::driver::safe::CudaStream&)'"
     ": a definition in the device layer's namespace written outside the layer"},
    {"a specialisation of a launch's member template that skips the metering step",
     "#include \"driver/safe/launch.hpp\"\nstruct Mine { int x; };\n"
     "using namespace vorlin::driver::safe;\n"
     "template <> LaunchArgs& LaunchArgs::arg<Mine>(const Mine&) {\n"
     "  (void)run(Dim3{}, Dim3{}, 0, false); return *this; }\n"
     "void f(LaunchArgs& a) { static const Mine m{1}; a.arg(m); }",
     "defines 'vorlin::driver::safe::LaunchArgs& vorlin::driver::safe::LaunchArgs::arg<Mine>"},
    {"the layer's own memory step defined by the module",
     "#include \"driver/safe/launch.hpp\"\nnamespace vorlin::driver::safe {\n"
     "Result<void> CudaStream::device_free(CUdeviceptr, std::uint64_t) { return {}; }\n}",
     "defines 'vorlin::driver::safe::CudaStream::device_free(unsigned long long, unsigned long)': "
     "a definition in the device layer's namespace written outside the layer"},
};

TEST(Pass, RefusesEveryWayOutThatItCanSeeNamingTheConstructAndItsLocation) {
  std::string dir = ::testing::TempDir();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();  // as the compiler names it
  int row = 0;
  for (const Refusal& r : kRefusals) {
    const std::string file = dir + "/zev_refusal_" + std::to_string(::getpid()) + "_" +
                             std::to_string(row++) + ".cpp";
    {
      std::FILE* out = std::fopen(file.c_str(), "w");
      ASSERT_NE(out, nullptr);
      std::fprintf(out, "%s\n", r.source);
      std::fclose(out);
    }
    for (const char* opt : {"-O2 -g", "-O0 -g"}) {
      std::string out = compile(std::string(opt) + " -I" + METERING_RUNTIME_INCLUDE + " " +
                                    LAYER_INCLUDES + " 2>&1 >/dev/null",
                                file.c_str());
      EXPECT_NE(out.find(r.message), std::string::npos) << r.name << " " << opt << "\n" << out;
      // Where it is: the file and its line.
      EXPECT_NE(out.find(file + ":"), std::string::npos) << r.name << " " << opt << "\n" << out;
      EXPECT_NE(out.find(" generated."), std::string::npos) << r.name << "\n" << out;
    }
    std::remove(file.c_str());
  }
}

// What metered code may do stays allowed: an empty asm template (a compiler barrier), reading
// the counters, pthread_exit; and the solver's interface of the device layer, whose templates
// and inline functions are compiled with it: a fork of the stream it is handed, buffers of its
// own types with their copies, a launch, a cuBLAS handle, a read of the GPU fuel.
TEST(Pass, AllowsWhatMeteredCodeMayDo) {
  const std::string file = ::testing::TempDir() + "/zev_allowed_" + std::to_string(::getpid()) + ".cpp";
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(
        "#include <atomic>\n#include <pthread.h>\n"
        "#include \"driver/safe/launch.hpp\"\n#include \"cublas/safe.hpp\"\n#include \"lib.hpp\"\n"
        "extern \"C\" std::atomic<long> __fuel_remaining;\n"
        "long f(int n) { asm volatile(\"\" ::: \"memory\");\n"
        "  if (n == 3) pthread_exit(nullptr);\n"
        "  return __fuel_remaining.load() + vorlin::RTSigFuel::fuel_used(); }\n"
        "namespace safe = vorlin::driver::safe;\nstruct Pair { float a, b; };\n"
        "bool solve(const std::shared_ptr<safe::CudaStream>& s, const safe::CudaFunction& k) {\n"
        "  auto fork = s->fork();\n  if (!fork) return false;\n"
        "  auto blas = vorlin::cublas::safe::CudaBlas::create(fork.value());\n"
        "  std::vector<Pair> host(4);\n"
        "  auto in = fork.value()->memcpy_stod(std::span<const Pair>(host));\n"
        "  auto out = fork.value()->alloc_zeros<Pair>(4);\n  if (!in || !out) return false;\n"
        "  const unsigned count = 4;\n"
        "  auto r = fork.value()->launch_builder(k).arg(in.value()).arg(out.value()).arg(count)\n"
        "              .launch({1, 1, 1}, {4, 1, 1}, 0);\n"
        "  return r && blas && fork.value()->memcpy_dtov(out.value()); }\n",
        out);
    std::fclose(out);
  }
  for (const char* opt : {"-O2 -g", "-O0 -g", "-O2 -gline-tables-only"}) {
    std::string out = compile(std::string(opt) + " " + LAYER_INCLUDES + " 2>&1 >/dev/null",
                              file.c_str());
    EXPECT_EQ(out.find("error"), std::string::npos) << opt << "\n" << out;
  }
  // Without debug information nothing shows that the layer's definitions are its own.
  std::string out = compile(std::string("-O2 ") + LAYER_INCLUDES + " 2>&1 >/dev/null", file.c_str());
  EXPECT_NE(out.find("in the device layer's namespace without debug information"),
            std::string::npos)
      << out;
  std::remove(file.c_str());
}

// The record of what the pass metered: one entry in the section zev_metered per function.
TEST(Pass, RecordsEveryFunctionItMeteredInTheObject) {
  std::string ir = compile_to_ir("-O2");
  int defined = count(ir, "\ndefine ");
  EXPECT_GE(defined, 3);
  EXPECT_EQ(count(ir, "section \"zev_metered\""), defined) << ir;
}

}  // namespace
