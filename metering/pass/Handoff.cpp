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

// Whether the function can take its callers' pending delta in two more parameters (Handoff.h).
bool can_take_pending(Function& f, const SmallPtrSetImpl<Function*>& metered,
                      unsigned registers) {
  if (!(f.hasLocalLinkage() || is_mergeable(f.getLinkage())) || f.isVarArg() ||
      f.use_empty() || f.hasFnAttribute(Attribute::ReturnsTwice) || has_funclets(f) ||
      f.hasPrefixData() || f.hasPrologueData()) {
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

// A copy of the function's declaration with two more i64 parameters, the body moved into it.
Function* with_pending_parameters(Function& f) {
  LLVMContext& ctx = f.getContext();
  Type* i64 = Type::getInt64Ty(ctx);
  FunctionType* old_type = f.getFunctionType();
  SmallVector<Type*, 8> params(old_type->param_begin(), old_type->param_end());
  params.push_back(i64);
  params.push_back(i64);
  FunctionType* type = FunctionType::get(old_type->getReturnType(), params, false);
  Function* nf = Function::Create(type, f.getLinkage(), f.getAddressSpace());
  nf->copyAttributesFrom(&f);
  nf->setComdat(f.getComdat());
  nf->setAttributes(with_two_more(ctx, f.getAttributes(), old_type->getNumParams()));
  f.getParent()->getFunctionList().insert(f.getIterator(), nf);
  nf->takeName(&f);
  nf->getBasicBlockList().splice(nf->begin(), f.getBasicBlockList());
  auto to = nf->arg_begin();
  for (Argument& a : f.args()) {
    a.replaceAllUsesWith(&*to);
    to->takeName(&a);
    ++to;
  }
  to[0].setName("zev.fuel.in");
  to[1].setName("zev.sig.in");
  SmallVector<std::pair<unsigned, MDNode*>, 4> mds;
  f.getAllMetadata(mds);
  for (auto& [kind, node] : mds) nf->addMetadata(kind, *node);
  return nf;
}

// The call, rewritten to call `nf` with 0 in the two new places.
CallBase* rewrite_call(CallBase* cb, Function* nf) {
  LLVMContext& ctx = cb->getContext();
  Value* zero = ConstantInt::get(Type::getInt64Ty(ctx), 0);
  SmallVector<Value*, 8> args(cb->args());
  args.push_back(zero);
  args.push_back(zero);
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
  nc->setAttributes(with_two_more(ctx, cb->getAttributes(), cb->arg_size()));
  nc->copyMetadata(*cb);
  nc->takeName(cb);
  cb->replaceAllUsesWith(nc);
  cb->eraseFromParent();
  return nc;
}

}  // namespace

Handoff hand_off_pending(std::vector<Function*>& work, const CommitEmitter& emitter,
                         FunctionAnalysisManager& fam) {
  Handoff out;
  const unsigned registers = emitter.integer_argument_registers();
  if (registers == 0) return out;
  SmallPtrSet<Function*, 32> metered(work.begin(), work.end());
  std::vector<Function*> chosen;
  for (Function* f : work) {
    if (!can_take_pending(*f, metered, registers)) continue;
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
    fam.clear(*f, replaced[f]->getName());
    f->eraseFromParent();
  }
  for (Function* f : callers) {
    if (!replaced.count(f)) fam.invalidate(*f, PreservedAnalyses::none());
  }
  for (Function*& f : work) {
    if (Function* nf = replaced.lookup(f)) f = nf;
  }
  return out;
}

}  // namespace zev::metering::pass
