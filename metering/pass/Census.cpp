// The census of a function (see Plan.h), and the cost model and signature constants that both
// placements share.
//
// Cost model. A block's count is the number of its instructions, not counting PHI nodes, debug
// and lifetime intrinsics, and a terminator that is a `ret` or an unconditional `br` (those carry
// no work of their own once the block is laid out). A block that only returns a constant therefore
// counts 0; a call counts 1 whatever its callee does (the callee meters itself).
//
// Signature constants. Block i of function F gets splitmix64(fnv1a64(mangled name of F) ^ (i+1) *
// golden ratio), never 0, in the form the target builds cheaply (CommitEmitter::
// signature_constant: on AArch64 two nonzero 16-bit chunks of it, at two places that
// splitmix64(fnv1a64(name of F)) chooses for all of F's blocks). Names and block order depend
// only on the source and the compiler, so a rebuild of the same source gives the same constants.
#include <string>

#include "CommitEmitter.h"
#include "Handoff.h"
#include "Plan.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/IntrinsicInst.h"
#include "zev/metering_rules.hpp"

namespace zev::metering::pass {

namespace {

uint64_t fnv1a64(StringRef s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The charge of a block as the literal step makes it: nothing for a count of 0 and for a block
// with no room for code (exception-handling dispatch).
Charge literal_charge(BasicBlock* bb, unsigned count, uint64_t constant) {
  if (count == 0 || bb->getFirstInsertionPt() == bb->end()) return {};
  return {count, constant};
}

// The exits at which the pending fuel is certainly at least 1: every path to them since the
// function's entry or its last call that may commit passes a block that charges. (The pending
// fuel is never negative: only counts are added to it, and a commit clears it.) A forward
// must-analysis over the blocks, on the charges of the literal placement.
SmallPtrSet<Instruction*, 8> charged_exits(const FunctionPlan& plan) {
  const unsigned n = plan.size();
  SmallPtrSet<Instruction*, 8> exit_set(plan.exits.begin(), plan.exits.end());
  SmallPtrSet<Instruction*, 8> out_set;
  std::vector<bool> out(n, true);
  // Runs block i from the state on entry; records the exits reached with fuel pending.
  auto run = [&](unsigned i, bool state, bool record) {
    BasicBlock* bb = plan.blocks[i];
    state = state || plan.charge[i].fuel != 0;
    for (Instruction& inst : *bb) {
      if (exit_set.contains(&inst)) {
        if (record && state) out_set.insert(&inst);
        continue;
      }
      if (auto* cb = dyn_cast<CallBase>(&inst); cb && observes(*cb)) state = false;
    }
    return state;
  };
  auto in = [&](unsigned i) {
    if (i == 0) return false;
    bool all = true;
    for (BasicBlock* p : predecessors(plan.blocks[i])) all = all && out[plan.index_of.lookup(p)];
    return all;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (unsigned i = 0; i < n; ++i) {
      bool o = run(i, in(i), false);
      if (o != out[i]) {
        out[i] = o;
        changed = true;
      }
    }
  }
  for (unsigned i = 0; i < n; ++i) run(i, in(i), true);
  return out_set;
}

}  // namespace

namespace rules = zev::metering::rules;

uint64_t function_constant(StringRef function_name) {
  return splitmix64(fnv1a64(function_name));
}

uint64_t block_constant(StringRef function_name, uint64_t index) {
  uint64_t c = splitmix64(fnv1a64(function_name) ^ ((index + 1) * 0x9e3779b97f4a7c15ULL));
  return c == 0 ? 1 : c;
}

unsigned block_count(const BasicBlock& bb, const DenseSet<const Instruction*>* added) {
  unsigned n = 0;
  for (const Instruction& i : bb) {
    if (isa<PHINode>(i) || isa<DbgInfoIntrinsic>(i)) continue;
    if (added != nullptr && added->contains(&i)) continue;
    if (auto* ii = dyn_cast<IntrinsicInst>(&i)) {
      if (ii->isLifetimeStartOrEnd() || ii->getIntrinsicID() == Intrinsic::pseudoprobe) continue;
    }
    if (isa<ReturnInst>(i)) continue;
    if (auto* br = dyn_cast<BranchInst>(&i); br && br->isUnconditional()) continue;
    ++n;
  }
  return n;
}

HeapOp classify(const Function* callee) {
  if (callee == nullptr) return HeapOp::None;
  static const StringSet<> alloc = {"_Znwm",
                                    "_Znam",
                                    "_ZnwmRKSt9nothrow_t",
                                    "_ZnamRKSt9nothrow_t",
                                    "_ZnwmSt11align_val_t",
                                    "_ZnamSt11align_val_t",
                                    "_ZnwmSt11align_val_tRKSt9nothrow_t",
                                    "_ZnamSt11align_val_tRKSt9nothrow_t",
                                    "__zev_alloc"};
  static const StringSet<> sized = {"_ZdlPvm", "_ZdaPvm", "_ZdlPvmSt11align_val_t",
                                    "_ZdaPvmSt11align_val_t", "__zev_dealloc"};
  static const StringSet<> unsized = {"_ZdlPv",
                                      "_ZdaPv",
                                      "_ZdlPvSt11align_val_t",
                                      "_ZdaPvSt11align_val_t",
                                      "_ZdlPvRKSt9nothrow_t",
                                      "_ZdaPvRKSt9nothrow_t",
                                      "_ZdlPvSt11align_val_tRKSt9nothrow_t",
                                      "_ZdaPvSt11align_val_tRKSt9nothrow_t"};
  StringRef n = callee->getName();
  if (alloc.contains(n)) return HeapOp::Alloc;
  if (n == "__zev_realloc") return HeapOp::Resize;
  if (sized.contains(n)) return HeapOp::SizedRelease;
  if (unsized.contains(n)) return HeapOp::UnsizedRelease;
  return HeapOp::None;
}

// The routines named in rules::kLeafRoutines and kLeafMathRoutines (with their float and long
// double forms).
bool is_leaf_library_routine(StringRef name) {
  static const StringSet<> names = [] {
    StringSet<> s;
    for (const char* n : rules::kLeafRoutines) s.insert(n);
    for (const char* n : rules::kLeafMathRoutines) {
      s.insert(n);
      s.insert(std::string(n) + "f");
      s.insert(std::string(n) + "l");
    }
    return s;
  }();
  return names.contains(name);
}

// Calls of LLVM intrinsics and of the C library's math and memory routines are not observation
// points: they never reach metered code and never unwind.
bool observes(const CallBase& cb) {
  if (cb.isInlineAsm() || isa<InvokeInst>(cb) || isa<CallBrInst>(cb)) return true;
  if (auto* ii = dyn_cast<IntrinsicInst>(&cb)) {
    switch (ii->getIntrinsicID()) {
      case Intrinsic::experimental_gc_statepoint:
      case Intrinsic::experimental_patchpoint_void:
      case Intrinsic::experimental_patchpoint_i64:
      // __builtin_setjmp returns a second time, after a __builtin_longjmp from elsewhere; a
      // trap raises a signal whose handler may jump out of the function. Both see the
      // accumulators as they are.
      case Intrinsic::eh_sjlj_setjmp:
      case Intrinsic::eh_sjlj_longjmp:
      case Intrinsic::eh_sjlj_setup_dispatch:
      case Intrinsic::trap:
      case Intrinsic::debugtrap:
      case Intrinsic::ubsantrap:
        return true;
      default:
        return false;
    }
  }
  const Function* callee = cb.getCalledFunction();
  return callee == nullptr || !callee->isDeclaration() ||
         !is_leaf_library_routine(callee->getName());
}

// A closing tail call stays a tail call: the commit goes before it. An intrinsic is never a
// closing tail call: it is not a call of a function (a value intrinsic becomes a few
// instructions; memcpy and memset become at most a call of the C library), so a `ret` after it
// commits itself.
Instruction* commit_point(ReturnInst* ret) {
  auto closing_call = [](Instruction* i) -> CallInst* {
    auto* ci = dyn_cast_or_null<CallInst>(i);
    return ci != nullptr && !isa<IntrinsicInst>(ci) ? ci : nullptr;
  };
  Instruction* prev = ret->getPrevNonDebugInstruction();
  if (prev != nullptr && isa<BitCastInst>(prev)) {
    CallInst* ci = closing_call(prev->getPrevNonDebugInstruction());
    if (ci != nullptr && ci->isMustTailCall()) return ci;
  }
  if (CallInst* ci = closing_call(prev)) {
    Value* rv = ret->getReturnValue();
    if (ci->isMustTailCall() || (ci->isTailCall() && (rv == nullptr || rv == ci))) return ci;
  }
  return ret;
}

FunctionPlan census(Function& f, const CommitEmitter& emitter, const Handoff* handoff) {
  FunctionPlan plan(f);
  for (BasicBlock& bb : f) {
    plan.index_of[&bb] = plan.blocks.size();
    plan.blocks.push_back(&bb);
  }
  for (BasicBlock& bb : f) {
    for (Instruction& i : bb) plan.original.insert(&i);
  }
  const unsigned n = plan.size();
  plan.charge.assign(n, {});
  plan.observed.assign(n, false);
  for (unsigned i = 0; i < n; ++i) {
    BasicBlock* bb = plan.blocks[i];
    uint64_t constant =
        emitter.signature_constant(block_constant(f.getName(), i), function_constant(f.getName()));
    plan.charge[i] =
        literal_charge(bb, block_count(*bb, handoff ? &handoff->added : nullptr), constant);
    Instruction* term = bb->getTerminator();
    Instruction* exit = nullptr;
    if (auto* ret = dyn_cast<ReturnInst>(term)) exit = commit_point(ret);
    for (Instruction& inst : *bb) {
      if (inst.isEHPad() && !isa<LandingPadInst>(inst)) plan.funclets = true;
      auto* cb = dyn_cast<CallBase>(&inst);
      if (cb == nullptr) continue;
      HeapOp op = classify(cb->getCalledFunction());
      if (op != HeapOp::None) plan.heap_sites.push_back({cb, op});
      if (&inst == exit || !observes(*cb)) continue;
      plan.observing.push_back(cb);
      plan.observed[i] = true;
      if (handoff != nullptr && handoff->calls.contains(cb)) plan.passing.insert(cb);
    }
    if (exit != nullptr) {
      plan.exits.push_back(exit);
      plan.observed[i] = true;
    }
    if (isa<ResumeInst>(term)) {
      plan.resumes.push_back(term);
      plan.observed[i] = true;
    }
  }
  if (handoff != nullptr) {
    if (auto in = handoff->takes.find(&f); in != handoff->takes.end()) {
      plan.fuel_in = in->second.fuel;
      plan.sig_in = in->second.sig;
    }
  }
  plan.charged = charged_exits(plan);
  return plan;
}

}  // namespace zev::metering::pass
