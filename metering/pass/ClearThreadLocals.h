// Where the thread-locals are certainly 0 (ClearThreadLocals.cpp): the points of the unit's
// functions at which a commit need not read or clear them and a write-back need not read them.
#pragma once

#include <vector>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Instruction.h"
#include "llvm/IR/PassManager.h"

namespace zev::metering::pass {
using namespace llvm;

struct Handoff;

struct ClearThreadLocals {
  // Functions that every call enters with the thread-locals at 0 (each call passes its pending
  // delta in registers, Handoff.h).
  DenseSet<const Function*> clear_at_entry;
  // Functions that take the thread-locals into their pending delta on entry and set them to 0,
  // so that the functions they call enter with them at 0.
  DenseSet<const Function*> take_in;
  // Per function that takes them in after calls: the calls after whose normal return, and the
  // landing pads after whose first instruction, it does so (in the function's order).
  DenseMap<const Function*, std::vector<Instruction*>> take_in_after;
  // The calls that observe, the `resume`s and the commit points (Plan.h) at which the
  // thread-locals are 0.
  DenseSet<const Instruction*> points;
};

// Before the functions of the unit are metered, after the hand-off (optimised placement only):
// where the thread-locals are 0 once the unit is metered. They are 0 when a thread starts and
// after every commit, and only write-backs make them anything else. So they are 0 after a call
// that returns normally from a function of this unit (which commits on its way out), until the
// next write-back; at the entry of a function whose every call finds them so; and after a
// function has taken them in. Anything unknown (a call of another unit, an unwind, a closing
// jump into another function) leaves them unknown.
ClearThreadLocals find_clear_thread_locals(const std::vector<Function*>& work,
                                           const Handoff& handoff, FunctionAnalysisManager& fam);

}  // namespace zev::metering::pass
