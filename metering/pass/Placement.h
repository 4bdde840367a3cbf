// The two placements of the block steps over a function's plan (Plan.h).
//
// Optimised: (once per unit, before: the hand-off of pending deltas to callees, Handoff.h, and
// where the thread-locals are 0, ClearThreadLocals.h) ->
// preheaders for countable loops -> readouts found -> census -> pinning -> loop charges ->
// readouts taken -> spanning tree -> emission -> commits -> tidy.
// Reference: census -> literal emission -> commits. Both use the same cost model, the same
// constants and the same heap accounting; wherever the accumulators can be observed (at a commit,
// a call, an unwind or an exit) they hold the same values.
#pragma once

#include "ClearThreadLocals.h"
#include "CommitEmitter.h"
#include "Handoff.h"
#include "Plan.h"
#include "Runtime.h"
#include "llvm/IR/PassManager.h"

namespace zev::metering::pass {

// Meters the function in the optimised placement. `profile_fuel`: the function's profile
// counter (the profile form), or null. `handoff`: the unit's functions that take their callers'
// pending delta and the calls that pass it, and those that give theirs back (hand_off_pending);
// a function that gives back must be metered before its callers, which use what its metering
// found (Handoff::GivesBack). `clear`: where the unit's thread-locals are 0
// (find_clear_thread_locals).
void meter_optimised(Function& f, FunctionAnalysisManager& fam, const RuntimeSymbols& rt,
                     CommitEmitter& emitter, Constant* profile_fuel, Handoff& handoff,
                     const ClearThreadLocals& clear);

// Meters the function in the reference placement: the block step exactly as written, a load,
// add and store of each thread-local in every block whose count is not 0 (but for a block that
// can only run on into `unreachable` with no observation point, where nothing could ever see the
// step), and a call of __commit_tls on every normal way out. Nothing is kept in registers and
// nothing is merged. The emitter gives the signature constants only.
void meter_reference(Function& f, const RuntimeSymbols& rt, const CommitEmitter& emitter);

}  // namespace zev::metering::pass
