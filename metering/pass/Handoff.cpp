// The hand-off of the pending delta in registers (Handoff.h).
//
// Before a call that may observe the accumulators the optimised placement writes its pending
// delta back into the thread-locals and starts again from 0 (Placement.cpp). When the callee is
// a function of the same unit whose every call the unit holds, the write-back can be left to it:
// the caller passes its pending fuel and signature in two more parameters and starts again from
// 0; the callee's pending delta starts from them instead of 0. At every point where anything can
// see the accumulators the sum of the thread-locals and the pending delta of the running function
// is then what it was: the callee writes back before its own calls that observe and its
// `resume`s, and commits at its exits what the thread-locals and its pending delta hold, the
// caller's part included. Left by unwinding, the callee has written everything back before the
// call or `resume` that unwinds; a noreturn call observes, so it is written back before as well.
// A closing tail call comes after the caller's commit, which has taken everything: it passes 0.
//
// What costs is the thread-local address and two read-modify-writes of memory at every such call
// (about five instructions on AArch64); what it takes instead is two registers, so it is done only
// where the target passes both in registers, and only for a callee whose calls mostly have
// something to pass (pays): where the pending delta is 0 the write-back was dropped, and the two
// registers set to 0 would cost.
#include "Handoff.h"

#include <algorithm>

#include "CommitEmitter.h"
#include "Plan.h"
#include "Statistics.h"
#include "UnitRecords.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Analysis/BlockFrequencyInfo.h"
#include "llvm/Analysis/EHPersonalities.h"
#include "llvm/IR/Instructions.h"
#include "llvm/Support/Debug.h"
#include "llvm/Transforms/Utils/Local.h"

#define DEBUG_TYPE "zev-metering"

namespace zev::metering::pass {

namespace {

bool has_funclets(const Function& f) {
  return f.hasPersonalityFn() &&
         isFuncletEHPersonality(classifyEHPersonality(f.getPersonalityFn()));
}

// The integer registers the function's own parameters take by the usual conventions, or None
// where a parameter's place is not simply one or two of them (aggregates passed directly).
Optional<unsigned> integer_registers(const Function& f) {
  unsigned n = 0;
  for (const Argument& a : f.args()) {
    Type* t = a.getType();
    if (a.hasByValAttr()) continue;  // in memory
    if (t->isPointerTy()) {
      ++n;
    } else if (t->isIntegerTy()) {
      n += (t->getIntegerBitWidth() + 63) / 64;
    } else if (!t->isFloatingPointTy() && !t->isVectorTy()) {
      return None;
    }
  }
  return n;
}

// Whether the unit may give the function another signature under its name: it holds every call
// of it (local linkage, or mergeable, made internal by internalize_mergeable), and nothing ties
// the signature (varargs, a second return, prefix or prologue data, a convention other than the
// usual ones, parameters that the convention places specially).
bool resignable(const Function& f) {
  if (!(f.hasLocalLinkage() || is_mergeable(f.getLinkage())) || f.isVarArg() ||
      f.use_empty() || f.hasFnAttribute(Attribute::ReturnsTwice) || f.hasPrefixData() ||
      f.hasPrologueData()) {
    return false;
  }
  CallingConv::ID cc = f.getCallingConv();
  if (cc != CallingConv::C && cc != CallingConv::Fast && cc != CallingConv::Cold) return false;
  for (const Argument& a : f.args()) {
    if (a.hasInAllocaAttr() || a.hasPreallocatedAttr() || a.hasSwiftErrorAttr() ||
        a.hasAttribute(Attribute::SwiftSelf) || a.hasAttribute(Attribute::SwiftAsync) ||
        a.hasNestAttr()) {
      return false;
    }
  }
  return true;
}

// Whether the function can take its callers' pending delta in two more parameters (Handoff.h).
bool can_take_pending(Function& f, const SmallPtrSetImpl<Function*>& metered,
                      unsigned registers) {
  if (!resignable(f) || has_funclets(f)) return false;
  Optional<unsigned> own = integer_registers(f);
  if (!own || *own + 2 > registers) return false;
  for (Use& u : f.uses()) {
    auto* cb = dyn_cast<CallBase>(u.getUser());
    if (cb == nullptr || !(isa<CallInst>(cb) || isa<InvokeInst>(cb)) || !cb->isCallee(&u) ||
        cb->getFunctionType() != f.getFunctionType() || cb->isMustTailCall() ||
        !metered.contains(cb->getFunction()) || has_funclets(*cb->getFunction())) {
      return false;
    }
  }
  for (BasicBlock& bb : f) {
    for (Instruction& i : bb) {
      auto* ci = dyn_cast<CallInst>(&i);
      if (ci != nullptr && ci->isMustTailCall()) return false;
    }
  }
  return true;
}

// The attributes of a function or call of `params` parameters, with two more that have none.
AttributeList with_two_more(LLVMContext& ctx, const AttributeList& attrs, unsigned params) {
  SmallVector<AttributeSet, 8> param_attrs;
  for (unsigned i = 0; i < params; ++i) param_attrs.push_back(attrs.getParamAttrs(i));
  param_attrs.append(2, AttributeSet());
  return AttributeList::get(ctx, attrs.getFnAttrs(), attrs.getRetAttrs(), param_attrs);
}

// Whether the caller's pending delta is certainly 0 at the call: a call that observes comes
// before it in its block (the block's own charge is taken at its head, and the call wrote back or
// passed on what was pending), or it is the closing tail call, after the commit. There the
// hand-off costs two registers set to 0 where the write-back of nothing was dropped.
bool passes_nothing(CallBase& cb) {
  for (Instruction* i = cb.getPrevNode(); i != nullptr; i = i->getPrevNode()) {
    auto* earlier = dyn_cast<CallBase>(i);
    if (earlier != nullptr && observes(*earlier)) return true;
  }
  auto* ret = dyn_cast<ReturnInst>(cb.getParent()->getTerminator());
  return ret != nullptr && commit_point(ret) == &cb;
}

// Whether handing the pending delta to the function pays: the calls that would pass something
// (each saving a write-back) outweigh, by their estimated frequency relative to their caller's
// entry, those that would pass 0 (each costing the two registers, and in the callee the
// additions of what it received). A call that passes nothing counts `kNothingPassedCost` times.
constexpr double kNothingPassedCost = 2.0;

bool pays(Function& f, FunctionAnalysisManager& fam) {
  double score = 0;
  for (User* u : f.users()) {
    auto* cb = cast<CallBase>(u);
    Function& caller = *cb->getFunction();
    auto& bfi = fam.getResult<BlockFrequencyAnalysis>(caller);
    double w = relative_frequency(cb->getParent(), bfi);
    score += passes_nothing(*cb) ? -kNothingPassedCost * w : w;
  }
  return score > 0;
}

// A function of the given type and attributes in place of `f`, under its name, with its body,
// parameters (the first of the new ones) and metadata moved into it.
Function* moved_into(Function& f, FunctionType* type, const AttributeList& attrs) {
  Function* nf = Function::Create(type, f.getLinkage(), f.getAddressSpace());
  nf->copyAttributesFrom(&f);
  nf->setComdat(f.getComdat());
  nf->setAttributes(attrs);
  f.getParent()->getFunctionList().insert(f.getIterator(), nf);
  nf->takeName(&f);
  nf->getBasicBlockList().splice(nf->begin(), f.getBasicBlockList());
  auto to = nf->arg_begin();
  for (Argument& a : f.args()) {
    a.replaceAllUsesWith(&*to);
    to->takeName(&a);
    ++to;
  }
  SmallVector<std::pair<unsigned, MDNode*>, 4> mds;
  f.getAllMetadata(mds);
  for (auto& [kind, node] : mds) nf->addMetadata(kind, *node);
  return nf;
}

// A call of `nf` in place of `cb` (a call or invoke, before which it goes), with the given
// arguments and attributes and the rest of `cb`: bundles, tail-call kind, convention, metadata.
CallBase* call_like(CallBase* cb, Function* nf, ArrayRef<Value*> args, const AttributeList& attrs) {
  SmallVector<OperandBundleDef, 1> bundles;
  cb->getOperandBundlesAsDefs(bundles);
  CallBase* nc;
  if (auto* ii = dyn_cast<InvokeInst>(cb)) {
    nc = InvokeInst::Create(nf, ii->getNormalDest(), ii->getUnwindDest(), args, bundles, "", cb);
  } else {
    auto* ci = CallInst::Create(nf, args, bundles, "", cb);
    ci->setTailCallKind(cast<CallInst>(cb)->getTailCallKind());
    nc = ci;
  }
  nc->setCallingConv(cb->getCallingConv());
  nc->setAttributes(attrs);
  nc->copyMetadata(*cb);
  return nc;
}

// Once every call of the replaced functions calls its replacement: the old ones go, the callers'
// analyses (their calls are new instructions) are made again when they are metered, and `work`
// names the new functions in place of the old.
void retire(const DenseMap<Function*, Function*>& replaced,
            const SmallPtrSetImpl<Function*>& callers, std::vector<Function*>& work,
            FunctionAnalysisManager& fam) {
  for (auto& [f, nf] : replaced) {
    fam.clear(*f, nf->getName());
    f->eraseFromParent();
  }
  for (Function* f : callers) {
    if (!replaced.count(f)) fam.invalidate(*f, PreservedAnalyses::none());
  }
  for (Function*& f : work) {
    if (Function* nf = replaced.lookup(f)) f = nf;
  }
}

// A copy of the function's declaration with two more i64 parameters, the body moved into it.
Function* with_pending_parameters(Function& f) {
  LLVMContext& ctx = f.getContext();
  Type* i64 = Type::getInt64Ty(ctx);
  FunctionType* old_type = f.getFunctionType();
  SmallVector<Type*, 8> params(old_type->param_begin(), old_type->param_end());
  params.push_back(i64);
  params.push_back(i64);
  FunctionType* type = FunctionType::get(old_type->getReturnType(), params, false);
  Function* nf =
      moved_into(f, type, with_two_more(ctx, f.getAttributes(), old_type->getNumParams()));
  Argument* last = nf->arg_end() - 1;
  last[-1].setName("zev.fuel.in");
  last->setName("zev.sig.in");
  return nf;
}

// The call, rewritten to call `nf` with 0 in the two new places.
CallBase* rewrite_call(CallBase* cb, Function* nf) {
  LLVMContext& ctx = cb->getContext();
  Value* zero = ConstantInt::get(Type::getInt64Ty(ctx), 0);
  SmallVector<Value*, 8> args(cb->args());
  args.push_back(zero);
  args.push_back(zero);
  CallBase* nc =
      call_like(cb, nf, args, with_two_more(ctx, cb->getAttributes(), cb->arg_size()));
  nc->takeName(cb);
  cb->replaceAllUsesWith(nc);
  cb->eraseFromParent();
  return nc;
}

// --- The hand-back --------------------------------------------------------------------------

// The calls of one function that a hand-back may copy a commit into; past them the code grows
// more than a commit in the callee would save.
constexpr unsigned kMaxCallsGivenBack = 8;

// A result that fits beside two more i64 in the registers a target returns values in.
bool simple_result(Type* t) {
  return t->isVoidTy() || t->isPointerTy() || t->isFloatTy() || t->isDoubleTy() ||
         (t->isIntegerTy() && t->getIntegerBitWidth() <= 64);
}

// Whether the function can give its pending delta back to its callers (Handoff.h).
bool can_give_back(Function& f, const SmallPtrSetImpl<Function*>& metered) {
  if (!resignable(f) || f.hasPersonalityFn() || !simple_result(f.getReturnType()) ||
      any_of(f.args(), [](const Argument& a) { return a.hasStructRetAttr(); })) {
    return false;
  }
  // Nothing in it can see the accumulators, and it returns.
  bool returns = false;
  for (BasicBlock& bb : f) {
    if (bb.isEHPad() || isa<ResumeInst>(bb.getTerminator())) return false;
    returns = returns || isa<ReturnInst>(bb.getTerminator());
    for (Instruction& i : bb) {
      auto* cb = dyn_cast<CallBase>(&i);
      if (cb != nullptr && (observes(*cb) || cb->isMustTailCall())) return false;
    }
  }
  if (!returns) return false;
  unsigned calls = 0;
  for (Use& u : f.uses()) {
    // An invoke of it never unwinds: it becomes a call (hand_back_pending).
    auto* cb = dyn_cast<CallBase>(u.getUser());
    auto* ci = dyn_cast_or_null<CallInst>(cb);
    if (cb == nullptr || !(ci != nullptr || isa<InvokeInst>(cb)) || !cb->isCallee(&u) ||
        cb->getFunctionType() != f.getFunctionType() || (ci != nullptr && ci->isMustTailCall()) ||
        cb->getFunction() == &f || !metered.contains(cb->getFunction()) ||
        has_funclets(*cb->getFunction()) || ++calls > kMaxCallsGivenBack) {
      return false;
    }
    // A closing jump into it comes after its caller's commit, which must test the budget
    // before the callee runs.
    auto* ret = dyn_cast<ReturnInst>(cb->getParent()->getTerminator());
    if (ci != nullptr && ret != nullptr && commit_point(ret) == ci) return false;
  }
  return true;
}

// The attributes of a function or call whose result gets the two fields: none on the result, and
// no parameter marked as the one it returns (the result is no longer that parameter's type).
AttributeList without_result_attributes(LLVMContext& ctx, const AttributeList& attrs,
                                        unsigned params) {
  AttributeList out = attrs.removeAttributesAtIndex(ctx, AttributeList::ReturnIndex);
  for (unsigned i = 0; i < params; ++i) out = out.removeParamAttribute(ctx, i, Attribute::Returned);
  return out;
}

// A copy of the function's declaration with two more i64 fields in its result, the body moved
// into it; each `ret` returns the old value in the first field (the two new ones are set when the
// function is metered).
Function* with_pending_result(Function& f, DenseSet<const Instruction*>& added) {
  LLVMContext& ctx = f.getContext();
  Type* i64 = Type::getInt64Ty(ctx);
  FunctionType* old_type = f.getFunctionType();
  Type* old_result = old_type->getReturnType();
  StructType* result = old_result->isVoidTy() ? StructType::get(i64, i64)
                                              : StructType::get(old_result, i64, i64);
  FunctionType* type = FunctionType::get(result, old_type->params(), false);
  Function* nf = moved_into(
      f, type, without_result_attributes(ctx, f.getAttributes(), old_type->getNumParams()));
  for (BasicBlock& bb : *nf) {
    auto* ret = dyn_cast<ReturnInst>(bb.getTerminator());
    if (ret == nullptr) continue;
    Value* v = UndefValue::get(result);
    if (Value* old = ret->getReturnValue()) {
      auto* first = InsertValueInst::Create(v, old, 0, "", ret);
      added.insert(first);
      v = first;
    }
    ReturnInst::Create(ctx, v, ret)->setDebugLoc(ret->getDebugLoc());
    ret->eraseFromParent();
  }
  return nf;
}

// The call, rewritten to call `nf`; its old result is the first field of the new one.
void rewrite_call_back(CallInst* ci, Function* nf, DenseSet<const Instruction*>& added) {
  SmallVector<Value*, 8> args(ci->args());
  CallBase* nc = call_like(ci, nf, args,
                           without_result_attributes(ci->getContext(), ci->getAttributes(),
                                                     ci->arg_size()));
  if (!ci->getType()->isVoidTy() && !ci->use_empty()) {
    auto* first = ExtractValueInst::Create(nc, 0, "", ci);
    added.insert(first);
    first->takeName(ci);
    ci->replaceAllUsesWith(first);
  }
  ci->eraseFromParent();
}

// Chooses the functions that give back and rewrites them and their calls.
void hand_back_pending(std::vector<Function*>& work, const SmallPtrSetImpl<Function*>& metered,
                       FunctionAnalysisManager& fam, Handoff& out) {
  std::vector<Function*> chosen;
  for (Function* f : work) {
    if (can_give_back(*f, metered)) chosen.push_back(f);
  }
  if (chosen.empty()) return;
  SmallPtrSet<Function*, 16> callers;
  for (Function* f : chosen) {
    for (User* u : f->users()) callers.insert(cast<CallBase>(u)->getFunction());
  }
  DenseMap<Function*, Function*> replaced;
  for (Function* f : chosen) {
    const bool nothing = f->getReturnType()->isVoidTy();
    Function* nf = with_pending_result(*f, out.added);
    replaced[f] = nf;
    out.gives_back[nf] = {nothing ? 0u : 1u, false, std::nullopt};
    ++NumFunctionsGivingBack;
    LLVM_DEBUG(dbgs() << "zev-metering: " << nf->getName()
                      << " gives its pending delta back to its callers\n");
  }
  for (Function* f : chosen) {
    for (User* u : make_early_inc_range(f->users())) {
      // Nothing in the callee unwinds (it calls nothing that observes, and has no `resume`): an
      // invoke of it is a call and a branch to its normal destination. The block keeps its
      // place and its count (the call counts as the invoke did, a branch as nothing).
      CallInst* ci = isa<InvokeInst>(u) ? changeToCall(cast<InvokeInst>(u)) : cast<CallInst>(u);
      rewrite_call_back(ci, replaced[f], out.added);
    }
  }
  retire(replaced, callers, work, fam);
}

}  // namespace

Handoff hand_off_pending(std::vector<Function*>& work, const CommitEmitter& emitter,
                         FunctionAnalysisManager& fam) {
  Handoff out;
  const unsigned registers = emitter.integer_argument_registers();
  if (registers == 0) return out;
  SmallPtrSet<Function*, 32> metered(work.begin(), work.end());
  hand_back_pending(work, metered, fam, out);
  metered.clear();
  metered.insert(work.begin(), work.end());
  std::vector<Function*> chosen;
  for (Function* f : work) {
    if (out.gives_back.count(f) || !can_take_pending(*f, metered, registers)) continue;
    if (pays(*f, fam)) {
      chosen.push_back(f);
    } else {
      ++NumFunctionsNotWorthPending;
    }
  }
  if (chosen.empty()) return out;
  // The callers' calls become new instructions: their analyses are made again when they are
  // metered.
  SmallPtrSet<Function*, 16> callers;
  for (Function* f : chosen) {
    for (User* u : f->users()) callers.insert(cast<CallBase>(u)->getFunction());
  }
  DenseMap<Function*, Function*> replaced;
  for (Function* f : chosen) {
    Function* nf = with_pending_parameters(*f);
    replaced[f] = nf;
    Argument* last = nf->arg_end() - 1;
    out.takes[nf] = {last - 1, last};
    ++NumFunctionsTakingPending;
    LLVM_DEBUG(dbgs() << "zev-metering: " << nf->getName()
                      << " takes its callers' pending delta in registers\n");
  }
  for (Function* f : chosen) {
    for (User* u : make_early_inc_range(f->users())) {
      out.calls.insert(rewrite_call(cast<CallBase>(u), replaced[f]));
    }
  }
  retire(replaced, callers, work, fam);
  return out;
}

}  // namespace zev::metering::pass
