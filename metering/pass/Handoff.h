// The hand-off of the pending delta from a caller to a callee of the same unit, in registers
// (Handoff.cpp): which functions take a caller's pending delta in two parameters and which calls
// pass it.
#pragma once

#include <vector>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/IR/Argument.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InstrTypes.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"

namespace zev::metering::pass {
using namespace llvm;

class CommitEmitter;

struct Handoff {
  // The caller's pending fuel and signature as a function receives them: its last two
  // parameters, from which its own pending delta starts.
  struct Incoming {
    Argument* fuel;
    Argument* sig;
  };
  DenseMap<const Function*, Incoming> takes;
  // The calls of those functions, each with 0 in the two places until its caller is metered,
  // which puts its pending delta there where it would write it back (a call that observes).
  DenseSet<const CallBase*> calls;
};

// Before the functions of the unit are metered (optimised placement only). Every function that
// can take its callers' pending delta in registers is replaced by one with two more i64
// parameters, under the same name, and its calls are rewritten to pass 0 there for now; `work`
// (the functions to meter) gets the new functions in place of the old. A function can take it
// when the unit holds every call of it: local linkage, or mergeable (made internal by
// internalize_mergeable), every use a direct call of its own type from a function being metered,
// nothing that ties its signature (varargs, musttail, funclets, inalloca and the like), and the
// two parameters still in registers by the target's convention.
Handoff hand_off_pending(std::vector<Function*>& work, const CommitEmitter& emitter,
                         FunctionAnalysisManager& fam);

}  // namespace zev::metering::pass
