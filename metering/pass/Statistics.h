// The statistics of the metering pass: one counter per decision it takes.
//
// They count in every build of the plugin, also against an LLVM built without assertions, whose
// own statistics (and `-stats`) are compiled out; `opt -passes='zev-metering<stats>'` prints them
// (print_statistics).
#pragma once

#include "llvm/Config/llvm-config.h"
#undef LLVM_FORCE_ENABLE_STATS
#define LLVM_FORCE_ENABLE_STATS 1
#include "llvm/ADT/Statistic.h"
#include "llvm/Support/raw_ostream.h"

namespace zev::metering::pass {

extern llvm::Statistic NumFunctionsMetered;
extern llvm::Statistic NumFunctionsLiteral;
extern llvm::Statistic NumBlocksPinned;
extern llvm::Statistic NumPreheadersAdded;
extern llvm::Statistic NumLoopsCharged;
extern llvm::Statistic NumSelfLoopSteps;
extern llvm::Statistic NumOwnSteps;
extern llvm::Statistic NumLoopReadouts;
extern llvm::Statistic NumStepsAtHead;
extern llvm::Statistic NumStepsAtPredecessor;
extern llvm::Statistic NumEdgesSplit;
extern llvm::Statistic NumWriteBacksSkipped;
extern llvm::Statistic NumCommits;
extern llvm::Statistic NumCommitsCharged;
extern llvm::Statistic NumHeapSites;
extern llvm::Statistic NumFunctionsInternalized;
extern llvm::Statistic NumFunctionsTakingPending;
extern llvm::Statistic NumCallsPassingPending;
extern llvm::Statistic NumFunctionsNotWorthPending;
extern llvm::Statistic NumFunctionsEnteredClear;
extern llvm::Statistic NumFunctionsTakingIn;
extern llvm::Statistic NumTakeIns;
extern llvm::Statistic NumCommitsClear;
extern llvm::Statistic NumWriteBacksClear;
extern llvm::Statistic NumFunctionsGivingBack;
extern llvm::Statistic NumCallsTakingBack;

// All of them, in the layout of LLVM's own -stats report.
void print_statistics(llvm::raw_ostream& os);

}  // namespace zev::metering::pass
