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
  };
  for (const Case& c :
       {Case{"grow 16 to 48", 16, 48, {48, 48, 16}}, Case{"shrink 48 to 16", 48, 16, {16, 48, 48}},
        Case{"shrink 48 to 0 is a release", 48, 0, {0, 48, 0}},
        Case{"grow from no storage is an allocation", 0, 32, {32, 32, 0}}}) {
    auto s = memory_scenario([&](Fixture& f, auto snap) {
      void* p = f.alloc(c.from, 8);
      snap();
      p = f.resize(p, c.from, 8, c.to);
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
    "asm sideeffect \"lock subq $1, $0\\0A\\09js ${2:l}\", "
    "\"*m,r,i,~{cc},~{memory},~{dirflag},~{fpsr},~{flags}\"(i64* elementtype(i64) "
    "@__zev_fuel_remaining";
// On AArch64 without LSE, an exclusive load/store loop written inline (where an atomic operation
// would become a call of an out-of-line helper).
constexpr const char* kCommitFuelExclusive = "ldxr $0, [$2]\\0A\\09sub $0, $0, $3";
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
      {"--target=aarch64-linux-gnu", {"ldxr", "stxr", "tbnz"}, {"\tbl\t", "x30", "__aarch64_"}},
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

}  // namespace
