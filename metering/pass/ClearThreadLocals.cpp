// Where the thread-locals are certainly 0 (ClearThreadLocals.h).
//
// A commit reads both thread-locals, adds the pending delta, and sets them to 0 again; a
// write-back reads them and adds the delta. Where they are known to hold 0 the commit takes the
// pending delta alone and leaves them as they are, and the write-back stores the delta: on
// AArch64 the thread-local address alone is four instructions (a commit of a small leaf function
// drops from 16 to 9), on x86-64 a commit loses five of its eight.
//
// Why they are 0 where this says so. Only three things write them: a write-back (before a call
// that observes, or a `resume`), a commit (which leaves them at 0), and a take-in (which adds
// them into the pending delta and sets them to 0). Solver code cannot name them (the pass
// refuses the runtime's names) and cannot install a signal handler. So, within one function,
// they are 0
//  * at its entry, if every call of it passes its pending delta in registers (no write-back
//    before it) from a point where they are 0 in its caller, or is a closing tail call (after
//    the caller's commit), or if the function takes them in there;
//  * after a take-in (following a call, or at a landing pad);
//  * after a call that returns normally from a function that commits on every normal way out:
//    a function of this unit, bound to this definition (local, internalised or hidden, not
//    interposable), none of whose returns is a closing jump into a function that does not;
//  * after a call that does not observe (an intrinsic, a leaf routine of the C library), if
//    they were 0 before it;
// and unknown after every other call, on an unwind edge, and at a landing pad. Where they were
// believed 0 and were not, a commit would leave their contents for the next full commit: late,
// not lost; exported functions (which the host calls) therefore always commit in full.
//
// Callees entered at 0 and the points inside functions depend on each other through the calls;
// the set of callees is the largest consistent one (start from every function that takes its
// callers' delta, drop those with a call from a point not at 0, until nothing changes), which
// is sound by induction on the depth of the call stack. A function takes the thread-locals in
// where that pays: on entry, or on entry and after every call that leaves them unknown and at
// its landing pads, where the commits and write-backs that this finds at 0 (its own, and its
// callees' that are entered at 0 through it), by their estimated frequency relative to its
// entry, outweigh the take-ins.
#include "ClearThreadLocals.h"

#include <algorithm>

#include "Handoff.h"
#include "Plan.h"
#include "Statistics.h"
#include "UnitRecords.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/PostOrderIterator.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Instructions.h"
#include "llvm/Support/Debug.h"

#define DEBUG_TYPE "zev-metering"

namespace zev::metering::pass {

namespace {

using FunctionSet = SmallPtrSet<const Function*, 32>;

// Whether a call of the function certainly runs this unit's definition of it.
bool bound_here(const Function& f) {
  return !f.isInterposable() &&
         (f.hasLocalLinkage() || is_mergeable(f.getLinkage()) || f.isDSOLocal());
}

// The functions whose every normal return leaves the thread-locals at 0 (see above): the
// largest such set among those bound here.
FunctionSet committing_functions(const std::vector<Function*>& work) {
  FunctionSet set;
  for (Function* f : work) {
    // A function that returns twice comes back the second time from a jump, whatever the
    // thread-locals hold then.
    if (bound_here(*f) && !f->hasFnAttribute(Attribute::ReturnsTwice)) set.insert(f);
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (Function* f : work) {
      if (!set.contains(f)) continue;
      bool all = true;
      for (BasicBlock& bb : *f) {
        auto* ret = dyn_cast<ReturnInst>(bb.getTerminator());
        if (ret == nullptr) continue;
        Instruction* at = commit_point(ret);
        if (at == ret) continue;
        // A closing jump: the callee returns for it.
        const Function* callee = cast<CallBase>(at)->getCalledFunction();
        all = all && callee != nullptr && set.contains(callee);
      }
      if (!all) {
        set.erase(f);
        changed = true;
      }
    }
  }
  return set;
}

// The state of the thread-locals immediately before each call and terminator of one function:
// true where they are certainly 0. A must-analysis over the blocks reachable from the entry,
// from "0 everywhere" down: a block's state on entry is the meet over its incoming edges.
class Flow {
 public:
  Flow(Function& f, const FunctionSet& committing) : f_(f), committing_(committing) {
    for (BasicBlock* bb : ReversePostOrderTraversal<Function*>(&f)) order_.push_back(bb);
  }

  // Whether the thread-locals are 0 after the call returns normally.
  bool returns_clear(const CallBase& cb) const {
    if (isa<CallBrInst>(cb) || cb.hasFnAttr(Attribute::ReturnsTwice)) return false;
    const Function* callee = cb.getCalledFunction();
    return callee != nullptr && committing_.contains(callee);
  }

  // Runs the analysis with the state at the function's entry; gives the state before each call
  // and terminator (absent: unreachable, taken as unknown). `after_calls`: the thread-locals are
  // taken in after every call that observes and at every exception pad.
  const DenseMap<const Instruction*, bool>& run(bool at_entry, bool after_calls) {
    before_.clear();
    DenseMap<const BasicBlock*, Ends> ends;
    for (BasicBlock* bb : order_) ends[bb] = {true, true};
    for (bool changed = true; changed;) {
      changed = false;
      for (BasicBlock* bb : order_) {
        bool s = at_entry;
        if (bb != &f_.getEntryBlock()) {
          s = after_calls || !bb->isEHPad();
          for (BasicBlock* p : predecessors(bb)) {
            auto e = ends.find(p);
            if (e != ends.end()) s = s && edge(p, bb, e->second, after_calls);
          }
        }
        Ends now{s, s};
        for (Instruction& i : *bb) {
          if (!isa<CallBase>(i) && !i.isTerminator()) continue;
          before_[&i] = now.end;
          if (auto* cb = dyn_cast<CallBase>(&i); cb != nullptr && observes(*cb)) {
            now.normal = after_calls || returns_clear(*cb);
            if (!cb->isTerminator()) now.end = now.normal;
          }
        }
        Ends& old = ends[bb];
        if (old.end != now.end || old.normal != now.normal) {
          old = now;
          changed = true;
        }
      }
    }
    return before_;
  }

 private:
  // A block's state before its terminator, and after the normal return of its last call that
  // observes (an invoke's, for its normal edge).
  struct Ends {
    bool end;
    bool normal;
  };

  // The state along the edge from p to bb.
  static bool edge(const BasicBlock* p, const BasicBlock* bb, const Ends& e, bool after_calls) {
    const Instruction* t = p->getTerminator();
    if (auto* ii = dyn_cast<InvokeInst>(t)) return ii->getNormalDest() == bb && e.normal;
    if (isa<CallBrInst>(t)) return after_calls;
    return e.end;
  }

  Function& f_;
  const FunctionSet& committing_;
  std::vector<BasicBlock*> order_;
  DenseMap<const Instruction*, bool> before_;
};

// The function's observation points and commit points (Plan.h), each with whether the
// thread-locals are 0 there.
struct Points {
  DenseMap<const Instruction*, bool> state;
  SmallPtrSet<const Instruction*, 4> commits;
};

// Where a function takes the thread-locals in: nowhere, on entry, or also after every call that
// observes and does not leave them at 0, and at every exception pad (everywhere).
enum Mode { kNowhere, kOnEntry, kEverywhere };

Points points_of(Function& f, Flow& flow, bool at_entry, bool after_calls) {
  const DenseMap<const Instruction*, bool>& before = flow.run(at_entry, after_calls);
  Points p;
  for (BasicBlock& bb : f) {
    Instruction* t = bb.getTerminator();
    Instruction* commit = nullptr;
    if (auto* ret = dyn_cast<ReturnInst>(t)) {
      commit = commit_point(ret);
      p.commits.insert(commit);
      p.state[commit] = before.lookup(commit);
    } else if (isa<ResumeInst>(t)) {
      p.state[t] = before.lookup(t);
    }
    for (Instruction& i : bb) {
      auto* cb = dyn_cast<CallBase>(&i);
      if (cb != nullptr && cb != commit && observes(*cb)) p.state[cb] = before.lookup(cb);
    }
  }
  return p;
}

// What taking the thread-locals in once costs, in what a commit of a callee entered at 0 saves:
// about the same sequence (their address, the reads of both, the clearing store), a little more
// (the additions into the pending delta, a register kept for the address). The function's own
// commits count a little less than a callee's: a take-in on entry only for them would about
// trade one sequence for the other. (Measured on the benchmark workloads: over take-in costs
// from 1 to 1.5, own commits from 0.75 to 1 and write-backs from 0 to 0.3 no ratio moved by more
// than 0.003.)
constexpr double kTakeInCost = 1.5;
constexpr double kOwnCommitWorth = 0.8;
// A write-back that finds them at 0 saves its reads only (nothing on x86-64).
constexpr double kWriteBackWorth = 0.2;
// A call from outside of a function that calls itself enters a recursion: each of its calls
// commits, many per call from outside (the estimates know nothing of how deep it goes).
constexpr double kRecursionWorth = 4.0;

}  // namespace

ClearThreadLocals find_clear_thread_locals(const std::vector<Function*>& work,
                                           const Handoff& handoff, FunctionAnalysisManager& fam) {
  const FunctionSet committing = committing_functions(work);
  // Per function, the points at 0 with the entry unknown, at 0, and with the thread-locals
  // taken in everywhere; and where they are taken in after a call.
  struct Analysed {
    Points nowhere, on_entry, everywhere;
    std::vector<Instruction*> after;  // calls and landing pads
  };
  DenseMap<const Function*, Analysed> an;
  for (Function* f : work) {
    Flow flow(*f, committing);
    Analysed& a = an[f];
    a.nowhere = points_of(*f, flow, false, false);
    a.on_entry = points_of(*f, flow, true, false);
    a.everywhere = points_of(*f, flow, true, true);
    bool funclets = false;
    for (BasicBlock& bb : *f) {
      if (bb.isLandingPad()) {
        a.after.push_back(bb.getLandingPadInst());
      } else if (bb.isEHPad()) {
        funclets = true;
      }
      for (Instruction& i : bb) {
        auto* cb = dyn_cast<CallBase>(&i);
        if (cb != nullptr && observes(*cb) && !a.everywhere.commits.contains(cb) &&
            !isa<CallBrInst>(cb) && !cb->doesNotReturn() && !flow.returns_clear(*cb)) {
          a.after.push_back(cb);
        }
      }
    }
    // Exception funclets get the literal placement; and where a call cannot be followed by a
    // take-in, nothing is taken in after calls.
    if (funclets ||
        any_of(*f, [](BasicBlock& bb) { return isa<CallBrInst>(bb.getTerminator()); })) {
      a.everywhere = a.on_entry;
      a.after.clear();
    }
  }
  // A function that takes its callers' delta has only direct calls from metered functions of the
  // unit, each passing it (Handoff.h): those are the functions that can be entered at 0.
  FunctionSet candidates, recursive;
  for (auto& [f, in] : handoff.takes) {
    candidates.insert(f);
    for (const User* u : f->users()) {
      if (cast<CallBase>(u)->getFunction() == f) recursive.insert(f);
    }
  }
  DenseMap<const Function*, Mode> mode;
  auto points = [&](const Function* f, const FunctionSet& entered) -> const Points& {
    const Analysed& a = an[f];
    switch (mode.lookup(f)) {
      case kEverywhere:
        return a.everywhere;
      case kOnEntry:
        return a.on_entry;
      default:
        return entered.contains(f) ? a.on_entry : a.nowhere;
    }
  };
  // The largest set of callees entered at 0 with the modes chosen.
  auto entered_clear = [&]() {
    FunctionSet entered = candidates;
    for (bool changed = true; changed;) {
      changed = false;
      for (const Function* c : candidates) {
        if (!entered.contains(c)) continue;
        bool all = true;
        for (const User* u : c->users()) {
          auto* cb = dyn_cast<CallBase>(u);
          if (cb == nullptr || !handoff.calls.contains(cb)) {
            all = false;
            break;
          }
          // A closing jump comes after its caller's commit: the thread-locals are 0 for it.
          const Points& p = points(cb->getFunction(), entered);
          all = p.commits.contains(cb) || p.state.lookup(cb);
          if (!all) break;
        }
        if (!all) {
          entered.erase(c);
          changed = true;
        }
      }
    }
    return entered;
  };
  // The mode that pays best for each function: what its points at 0 save (commits and the calls
  // of `callees`, each a commit saved in the callee, and write-backs), by their frequency
  // relative to its entry, less what its take-ins cost.
  auto choose_modes = [&](const FunctionSet& entered, const FunctionSet& callees) {
    DenseMap<const Function*, Mode> chosen;
    for (Function* f : work) {
      // A function that gives its delta back never reads or writes the thread-locals.
      if (handoff.gives_back.count(f)) continue;
      BlockFrequencyInfo& bfi = fam.getResult<BlockFrequencyAnalysis>(*f);
      auto worth = [&](const Points& p) {
        double w = 0;
        for (auto& [i, at_0] : p.state) {
          if (!at_0) continue;
          double weight = kWriteBackWorth;
          if (p.commits.contains(i)) {
            weight =
                bound_here(*f) ? kOwnCommitWorth : 0.0;  // an exported function commits in full
          } else if (auto* cb = dyn_cast<CallBase>(i)) {
            const Function* callee = cb->getCalledFunction();
            if (handoff.giving_back(*cb)) {
              weight = 1.0;  // the commit after the call finds them at 0
            } else if (handoff.calls.contains(cb)) {
              weight = !callees.contains(callee) ? 0.0
                       : recursive.contains(callee) && callee != f ? kRecursionWorth
                                                                   : 1.0;
            }
          }
          if (weight != 0) w += weight * relative_frequency(i->getParent(), bfi);
        }
        return w;
      };
      const Analysed& a = an[f];
      const bool at_0 = entered.contains(f);
      const double entry_cost = at_0 ? 0 : kTakeInCost;
      double after_cost = 0;
      for (Instruction* i : a.after)
        after_cost += kTakeInCost * relative_frequency(i->getParent(), bfi);
      double best = worth(at_0 ? a.on_entry : a.nowhere);
      Mode m = kNowhere;
      if (!at_0) {
        if (double v = worth(a.on_entry) - entry_cost; v > best) {
          best = v;
          m = kOnEntry;
        }
      }
      if (double v = worth(a.everywhere) - entry_cost - after_cost; v > best) {
        best = v;
        m = kEverywhere;
      }
      if (m != kNowhere) chosen[f] = m;
    }
    return chosen;
  };
  // Modes chosen as if every candidate were entered at 0, then again against those that are,
  // until they stay (a few rounds at most; every round's result is sound, only its cost moves).
  mode = choose_modes({}, candidates);
  FunctionSet entered = entered_clear();
  for (int round = 0; round < 4; ++round) {
    DenseMap<const Function*, Mode> next = choose_modes(entered, entered);
    if (next == mode) break;
    mode = std::move(next);
    entered = entered_clear();
  }
  ClearThreadLocals out;
  for (const Function* f : entered) out.clear_at_entry.insert(f);
  for (Function* f : work) {
    Mode m = mode.lookup(f);
    if (m != kNowhere && !entered.contains(f)) out.take_in.insert(f);
    if (m == kEverywhere && !an[f].after.empty()) out.take_in_after[f] = an[f].after;
    const Points& p = points(f, entered);
    for (auto& [i, at_0] : p.state) {
      // The commits of a function the host can call stay full (see above).
      if (at_0 && !(p.commits.contains(i) && !bound_here(*f))) out.points.insert(i);
    }
  }
  NumFunctionsEnteredClear += out.clear_at_entry.size();
  NumFunctionsTakingIn += out.take_in.size();
  LLVM_DEBUG(for (const Function* f : out.take_in) dbgs()
             << "zev-metering: " << f->getName() << " takes the thread-locals in\n");
  return out;
}

}  // namespace zev::metering::pass
