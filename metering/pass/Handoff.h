// The hand-off of the pending delta from a caller to a callee of the same unit, in registers
// (Handoff.cpp): which functions take a caller's pending delta in two parameters and which calls
// pass it.
#pragma once

#include <optional>
#include <vector>

#include "Plan.h"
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

  // The hand-back: functions that give their pending delta back to their callers in two more
  // fields of their result instead of committing it; the caller commits it, with its own, right
  // after the call returns.
  struct GivesBack {
    unsigned field;  // the first of the two fields (0 for a function that returned nothing)
    bool charged = false;  // every normal return gives back fuel (once the function is metered)
    // The delta that every normal return gives back, where it is one constant (once the function
    // is metered, which is before its callers): the callers add it without reading the fields,
    // which the function then leaves unset.
    std::optional<Charge> constant;
  };
  DenseMap<const Function*, GivesBack> gives_back;
  // What the rewriting added to the functions' code (the result's fields): no block counts it.
  DenseSet<const Instruction*> added;

  const GivesBack* giving_back(const CallBase& cb) const {
    auto it = gives_back.find(cb.getCalledFunction());
    return it == gives_back.end() ? nullptr : &it->second;
  }
};

// Before the functions of the unit are metered (optimised placement only). Every function that
// can take its callers' pending delta in registers is replaced by one with two more i64
// parameters, under the same name, and its calls are rewritten to pass 0 there for now; `work`
// (the functions to meter) gets the new functions in place of the old. A function can take it
// when the unit holds every call of it: local linkage, or mergeable (made internal by
// internalize_mergeable), every use a direct call of its own type from a function being metered,
// nothing that ties its signature (varargs, musttail, funclets, inalloca and the like), and the
// two parameters still in registers by the target's convention.
//
// First, the hand-back: a function of the unit that nothing in it can see the accumulators from
// (it calls nothing that observes, so its only observation points are its returns), whose every
// call the unit holds as a call or invoke that its caller continues after (not a closing jump,
// which its caller commits before), gives back its pending delta in two more fields of its
// result instead of committing at its returns; its callers commit right after each call, the
// returned delta with their own. That is the same point of the run as the callee's own commit,
// with nothing in between; the callee reads and writes no thread-local and no counter. It is
// replaced by a function with the wider result under the same name; its callers take the
// original result from the first field, and an invoke of it (which cannot unwind) becomes a call.
Handoff hand_off_pending(std::vector<Function*>& work, const CommitEmitter& emitter,
                         FunctionAnalysisManager& fam);

}  // namespace zev::metering::pass
