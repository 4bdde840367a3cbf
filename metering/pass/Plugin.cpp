// The metering build step: an LLVM pass plugin that clang loads with -fpass-plugin=.
//
// It runs once per translation unit at the very end of the optimisation pipeline (also at -O0),
// so that it sees the final functions and blocks: callees inlined by the optimiser are part of
// their caller and are metered as such. For every function with a body it adds
//
//   * the block steps: the effect of `__thread_local_fuel_used += count` and
//     `__thread_local_runtime_signature ^= constant` on entry to every block whose count is not
//     0, placed so that the thread-locals hold exactly the literal values wherever anything can
//     see them, and are left alone elsewhere (Placement.cpp);
//   * the commit, inline: on each normal way out (before each `ret`, or before the closing tail
//     call that precedes it) what `__commit_tls` does, on the thread-locals plus the delta still
//     pending in the function (CommitEmitters.cpp). Nothing is added before `resume`,
//     `unreachable` or any other call;
//   * heap accounting immediately before every call of an allocation, resize or release function
//     (the C++ operator new/delete family and the host heap imports `__zev_alloc`,
//     `__zev_realloc`, `__zev_dealloc`), updating the three memory counters atomically
//     (HeapAccounting.cpp).
//
// The stages over one function's plan, and the files they live in:
//
//   census (Census.cpp) -> pinning -> loop charges -> spanning tree -> emission -> commits ->
//   tidy (Placement.cpp), the commits' target-specific code in CommitEmitters.cpp.
//
// Before them, once for the unit, the hand-back and the hand-off (Handoff.cpp): a function of the
// unit that nothing in it can see the accumulators from gives its pending delta back to its
// callers in its result, and they commit it right after the call; the other functions whose
// every call the unit holds take their callers' pending delta in two more parameters, so that
// such a call passes it in registers instead of writing it back; then where the thread-locals
// are certainly 0 (ClearThreadLocals.cpp), so that the commits and write-backs there need not
// read them.
//
// A second build of the plugin (zev-metering-pass-reference.so) places the block steps literally
// instead: census -> literal emission -> commits, a load, add and store of both thread-locals in
// every block, nothing kept in registers (meter_reference). It exists so that tests can build the
// same sources both ways and require the same counters after every call.
//
// A third build (zev-metering-pass-profile.so, ZEV_METERING_PROFILE) is the profile form: the
// optimised placement and nothing changed in it, plus one counter per function, to which every
// charge of the function's blocks is added as well (UnitRecords.cpp). The fuel and signature of a
// module built with it are those of the normal form; the counters add up to the fuel used.
//
// Before any of it the unit is checked for what metered code may not do (Refusals.cpp); after
// it, the unit records what it metered and keeps its copies of mergeable functions to itself
// (UnitRecords.cpp).
#include <memory>
#include <vector>

#include "CommitEmitter.h"
#include "Placement.h"
#include "Refusals.h"
#include "Runtime.h"
#include "Statistics.h"
#include "UnitRecords.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/Format.h"

#define DEBUG_TYPE "zev-metering"

namespace zev::metering::pass {

Statistic NumFunctionsMetered = {DEBUG_TYPE, "NumFunctionsMetered", "Functions metered"};
Statistic NumFunctionsLiteral = {
    DEBUG_TYPE, "NumFunctionsLiteral",
    "Functions given the literal placement (exception funclets: every block pinned)"};
Statistic NumBlocksPinned = {
    DEBUG_TYPE, "NumBlocksPinned",
    "Blocks pinned (an observation point or an edge that cannot be split)"};
Statistic NumPreheadersAdded = {
    DEBUG_TYPE, "NumPreheadersAdded",
    "Preheaders added to loops that had none, for a charge from the trip count"};
Statistic NumLoopsCharged = {DEBUG_TYPE, "NumLoopsCharged",
                             "Loops charged from their trip counts"};
Statistic NumSelfLoopSteps = {
    DEBUG_TYPE, "NumSelfLoopSteps",
    "Self-loops stepped inside their block rather than on a split back edge"};
Statistic NumOwnSteps = {DEBUG_TYPE, "NumOwnSteps",
                         "Blocks stepped at their head for their own executions"};
Statistic NumLoopReadouts = {
    DEBUG_TYPE, "NumLoopReadouts",
    "Self-looping blocks charged at their loop's exits from an induction variable"};
Statistic NumStepsAtHead = {DEBUG_TYPE, "NumStepsAtHead",
                            "Steps at the head of a block whose incoming edges all add the same"};
Statistic NumStepsAtPredecessor = {
    DEBUG_TYPE, "NumStepsAtPredecessor",
    "Steps at the end of a predecessor that leads nowhere else"};
Statistic NumEdgesSplit = {DEBUG_TYPE, "NumEdgesSplit", "Edges split to carry a step"};
Statistic NumWriteBacksSkipped = {DEBUG_TYPE, "NumWriteBacksSkipped",
                                  "Write-backs dropped because they change nothing"};
Statistic NumCommits = {DEBUG_TYPE, "NumCommits", "Commits inserted"};
Statistic NumCommitsCharged = {DEBUG_TYPE, "NumCommitsCharged",
                               "Commits whose pending fuel is known to be positive"};
Statistic NumHeapSites = {DEBUG_TYPE, "NumHeapSites", "Heap sites accounted"};
Statistic NumFunctionsInternalized = {DEBUG_TYPE, "NumFunctionsInternalized",
                                      "Mergeable functions made internal to their unit"};

Statistic NumFunctionsTakingPending = {
    DEBUG_TYPE, "NumFunctionsTakingPending",
    "Functions that take their callers' pending delta in two parameters"};
Statistic NumCallsPassingPending = {
    DEBUG_TYPE, "NumCallsPassingPending",
    "Calls that pass the pending delta in registers instead of writing it back"};
Statistic NumFunctionsNotWorthPending = {
    DEBUG_TYPE, "NumFunctionsNotWorthPending",
    "Functions that could take their callers' pending delta, left as they were: most of their "
    "calls would pass 0"};

Statistic NumFunctionsEnteredClear = {
    DEBUG_TYPE, "NumFunctionsEnteredClear",
    "Functions that every call enters with the thread-locals at 0"};
Statistic NumFunctionsTakingIn = {
    DEBUG_TYPE, "NumFunctionsTakingIn",
    "Functions that take the thread-locals into their pending delta on entry"};
Statistic NumTakeIns = {DEBUG_TYPE, "NumTakeIns",
                        "Places where a function takes the thread-locals in"};
Statistic NumCommitsClear = {DEBUG_TYPE, "NumCommitsClear",
                             "Commits where the thread-locals are known to be 0"};
Statistic NumWriteBacksClear = {DEBUG_TYPE, "NumWriteBacksClear",
                                "Write-backs where the thread-locals are known to be 0"};
Statistic NumFunctionsGivingBack = {
    DEBUG_TYPE, "NumFunctionsGivingBack",
    "Functions that give their pending delta back to their callers instead of committing"};
Statistic NumCallsTakingBack = {DEBUG_TYPE, "NumCallsTakingBack",
                                "Calls after which the caller commits what the callee gave back"};

void print_statistics(raw_ostream& os) {
  const Statistic* all[] = {&NumFunctionsMetered,         &NumFunctionsLiteral,
                            &NumBlocksPinned,             &NumEdgesSplit,
                            &NumSelfLoopSteps,            &NumOwnSteps,
                            &NumLoopReadouts,             &NumStepsAtHead,
                            &NumStepsAtPredecessor,       &NumPreheadersAdded,
                            &NumLoopsCharged,             &NumWriteBacksSkipped,
                            &NumFunctionsTakingPending,   &NumFunctionsNotWorthPending,
                            &NumCallsPassingPending,      &NumFunctionsEnteredClear,
                            &NumFunctionsTakingIn,        &NumTakeIns,
                            &NumWriteBacksClear,          &NumFunctionsGivingBack,
                            &NumCallsTakingBack,
                            &NumCommits,                  &NumCommitsCharged,
                            &NumCommitsClear,             &NumHeapSites,
                            &NumFunctionsInternalized};
  os << "===-------------------------------------------------------------------------===\n"
     << "                          ... Statistics Collected ...\n"
     << "===-------------------------------------------------------------------------===\n\n";
  for (const Statistic* st : all) {
    os << format("%8u %s - %s\n", st->getValue(), st->getDebugType(), st->getDesc());
  }
}

namespace {

// Where the block steps and write-backs go (Placement.h).
enum class Placement { Optimised, Reference };

// Meters every function of the unit with a body; gives whether anything changed.
bool meter_unit(Module& m, FunctionAnalysisManager& fam, Placement placement, bool profile) {
  RuntimeSymbols rt(m);
  check_unit(m);
  std::vector<Function*> work;
  for (Function& f : m) {
    // A naked function has no place for a step; it is refused (check_unit).
    if (f.isDeclaration() || f.isIntrinsic() || f.hasFnAttribute(Attribute::Naked)) continue;
    work.push_back(&f);
  }
  // The target is chosen once for the unit.
  std::unique_ptr<CommitEmitter> emitter = CommitEmitter::for_module(m, rt);
  ProfileRecords records(m);
  const bool profiled = profile && placement == Placement::Optimised;
  // The optimised placement hands pending deltas to callees of the unit in registers; the
  // reference placement writes everything through memory.
  Handoff handoff;
  // Then it finds where the thread-locals are 0 (ClearThreadLocals.h).
  ClearThreadLocals clear;
  if (placement == Placement::Optimised) {
    handoff = hand_off_pending(work, *emitter, fam);
    clear = find_clear_thread_locals(work, handoff, fam);
  }
  // The profile records in the order of the unit's functions.
  DenseMap<Function*, Constant*> record;
  for (Function* f : work) record[f] = profiled ? records.add(*f) : nullptr;
  // The functions that give their pending delta back first: their callers use what their
  // metering found (Handoff.h).
  std::vector<Function*> order;
  for (Function* f : work) {
    if (handoff.gives_back.count(f)) order.push_back(f);
  }
  for (Function* f : work) {
    if (!handoff.gives_back.count(f)) order.push_back(f);
  }
  for (Function* f : order) {
    ++NumFunctionsMetered;
    if (placement == Placement::Reference) {
      meter_reference(*f, rt, *emitter);
    } else {
      meter_optimised(*f, fam, rt, *emitter, record.lookup(f), handoff, clear);
    }
  }
  internalize_mergeable(m, work);
  records.set_comdats();
  record_metered(m, work);
  rt.drop_unused();
  return !work.empty();
}

// The plugin is built three times from these sources: the metering step itself, with
// ZEV_METERING_REFERENCE_PLACEMENT the reference placement that tests compare it against, and
// with ZEV_METERING_PROFILE the profile form. Each one meters clang's output at the end of its
// pipeline in its own placement, and names all three for `opt -passes=`: zev-metering,
// zev-metering-reference and zev-metering-profile.
#ifdef ZEV_METERING_REFERENCE_PLACEMENT
constexpr Placement kPlacement = Placement::Reference;
constexpr const char* kPluginName = "zev-metering-reference";
constexpr bool kProfile = false;
#elif defined(ZEV_METERING_PROFILE)
constexpr Placement kPlacement = Placement::Optimised;
constexpr const char* kPluginName = "zev-metering-profile";
constexpr bool kProfile = true;
#else
constexpr Placement kPlacement = Placement::Optimised;
constexpr const char* kPluginName = "zev-metering";
constexpr bool kProfile = false;
#endif

// The check of the definitions in the device layer's namespace (check_layer_definitions), at the
// start of the pipeline.
struct LayerDefinitionsPass : PassInfoMixin<LayerDefinitionsPass> {
  PreservedAnalyses run(Module& m, ModuleAnalysisManager&) {
    check_layer_definitions(m);
    return PreservedAnalyses::all();
  }
  static bool isRequired() { return true; }
};

struct MeteringPass : PassInfoMixin<MeteringPass> {
  explicit MeteringPass(Placement placement, bool profile = false, bool stats = false)
      : placement(placement), profile(profile), stats(stats) {}
  PreservedAnalyses run(Module& m, ModuleAnalysisManager& mam) {
    auto& fam = mam.getResult<FunctionAnalysisManagerModuleProxy>(m).getManager();
    bool changed = meter_unit(m, fam, placement, profile);
    if (stats) print_statistics(errs());
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
  }
  static bool isRequired() { return true; }
  Placement placement;
  bool profile;  // the profile form: a counter per function
  bool stats;    // print the statistics after the run
};

}  // namespace
}  // namespace zev::metering::pass

extern "C" LLVM_ATTRIBUTE_WEAK ::llvm::PassPluginLibraryInfo llvmGetPassPluginInfo() {
  using namespace zev::metering::pass;
  return {LLVM_PLUGIN_API_VERSION, kPluginName, "1", [](PassBuilder& pb) {
            pb.registerPipelineStartEPCallback([](ModulePassManager& mpm, OptimizationLevel) {
              mpm.addPass(LayerDefinitionsPass());
            });
            pb.registerOptimizerLastEPCallback([](ModulePassManager& mpm, OptimizationLevel) {
              mpm.addPass(MeteringPass(kPlacement, kProfile));
            });
            pb.registerPipelineParsingCallback(
                [](StringRef name, ModulePassManager& mpm, ArrayRef<PassBuilder::PipelineElement>) {
                  // zev-metering, zev-metering-reference, zev-metering-profile, each also
                  // with <stats>.
                  bool stats = name.consume_back("<stats>");
                  if (name == "zev-metering" || name == "zev-metering-profile") {
                    mpm.addPass(
                        MeteringPass(Placement::Optimised, name == "zev-metering-profile", stats));
                    return true;
                  }
                  if (name == "zev-metering-reference") {
                    mpm.addPass(MeteringPass(Placement::Reference, false, stats));
                    return true;
                  }
                  return false;
                });
          }};
}
