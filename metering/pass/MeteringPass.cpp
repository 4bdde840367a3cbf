// The metering build step: an LLVM pass plugin that clang loads with -fpass-plugin=.
//
// It runs once per translation unit at the very end of the optimisation pipeline (also at -O0),
// so that it sees the final functions and blocks: callees inlined by the optimiser are part of
// their caller and are metered as such. For every function with a body it adds
//
//   * the block step: in every block whose count is not 0, at the block's first insertion point,
//     `__thread_local_fuel_used += count` and `__thread_local_runtime_signature ^= constant`
//     (plain arithmetic, no atomics). Within a function the two accumulators are kept in
//     registers: the initial-exec thread-locals are read on entry and after every call, and
//     written back before every call, `resume` and commit, so that nothing outside the function
//     can tell the difference; call-free stretches (loops) touch no memory for metering;
//   * the commit: on each normal way out (before each `ret`, or before the closing tail call that
//     precedes it) a test of the two accumulators that calls `__commit_tls` when either is
//     non-zero. Nothing is added before `resume`, `unreachable` or any other call;
//   * heap accounting immediately before every call of an allocation, resize or release function
//     (the C++ operator new/delete family and the host heap imports `__zev_alloc`,
//     `__zev_realloc`, `__zev_dealloc`), updating the three memory counters atomically.
//
// A second build of this file (zev-metering-pass-reference.so) places the block steps literally
// instead: a load, add and store of both thread-locals in every block, nothing kept in registers
// (Placement::Reference below). It exists so that tests can build the same sources both ways and
// require the same counters after every call.
//
// Cost model. A block's count is the number of its instructions, not counting PHI nodes, debug
// and lifetime intrinsics, and a terminator that is a `ret` or an unconditional `br` (those carry
// no work of their own once the block is laid out). A block that only returns a constant therefore
// counts 0; a call counts 1 whatever its callee does (the callee meters itself).
//
// Signature constants. Block i of function F gets splitmix64(fnv1a64(mangled name of F) ^ (i+1) *
// golden ratio), never 0. Names and block order depend only on the source and the compiler, so a
// rebuild of the same source gives the same constants.
//
// Linking. Inline and template functions are emitted in every unit that uses them and the linker
// would keep any one copy. A metered copy must not be swapped for an unmetered one (or the other
// way round), so every mergeable function this pass meters (linkonce, linkonce_odr,
// available_externally) becomes internal to its unit, and so do the mergeable vtables and aliases
// that refer to such functions. weak_odr definitions (explicit instantiations) keep their linkage:
// other units may rely on finding them.

#include <cstdint>
#include <string>
#include <vector>

#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalAlias.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"

using namespace llvm;

namespace {

constexpr uint64_t kInt64Max = 0x7fffffffffffffffULL;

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

uint64_t block_constant(StringRef function_name, uint64_t index) {
  uint64_t c = splitmix64(fnv1a64(function_name) ^ ((index + 1) * 0x9e3779b97f4a7c15ULL));
  return c == 0 ? 1 : c;
}

// Functions that must never carry metering: the metering runtime itself, and code that runs
// while the module is being loaded (loading must charge nothing).
bool is_excluded(const Function& f) {
  StringRef n = f.getName();
  return n.startswith("__zev_") || n == "__commit_tls" || n == "__check_fuel" ||
         n.startswith("_GLOBAL__sub_I_") || n.startswith("__cxx_global_var_init") ||
         n.startswith("__cxx_global_array_dtor") || n.startswith("__dtor_") ||
         f.hasFnAttribute(Attribute::Naked) || f.hasFnAttribute("zev-unmetered");
}

bool is_mergeable(GlobalValue::LinkageTypes l) {
  return l == GlobalValue::LinkOnceAnyLinkage || l == GlobalValue::LinkOnceODRLinkage ||
         l == GlobalValue::AvailableExternallyLinkage;
}

unsigned block_count(const BasicBlock& bb) {
  unsigned n = 0;
  for (const Instruction& i : bb) {
    if (isa<PHINode>(i) || isa<DbgInfoIntrinsic>(i)) continue;
    if (auto* ii = dyn_cast<IntrinsicInst>(&i)) {
      if (ii->isLifetimeStartOrEnd() || ii->getIntrinsicID() == Intrinsic::pseudoprobe) continue;
    }
    if (isa<ReturnInst>(i)) continue;
    if (auto* br = dyn_cast<BranchInst>(&i); br && br->isUnconditional()) continue;
    ++n;
  }
  return n;
}

enum class HeapOp { None, Alloc, Resize, SizedRelease, UnsizedRelease };

struct HeapSite {
  CallBase* call;
  HeapOp op;
};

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

// Where the block steps and write-backs go. Both placements use the same cost model, the same
// constants, the same commits and the same heap accounting; wherever the accumulators can be
// observed (at a commit, a call, an unwind or an exit) they must hold the same values.
enum class Placement {
  // The accumulators in registers within a function, written back around calls (above).
  Registers,
  // The block step exactly as written: a load, add and store of each thread-local in every
  // block whose count is not 0, and a call of __commit_tls on every normal way out. Nothing is
  // kept in registers and nothing is merged. It is the oracle that the differential tests hold
  // the optimised placement against; the second plugin (zev-metering-pass-reference.so) uses it.
  Reference,
};

class Metering {
 public:
  Metering(Module& m, Placement placement)
      : m_(m), ctx_(m.getContext()), i64_(Type::getInt64Ty(ctx_)), placement_(placement) {
    fuel_ = tls_global("__thread_local_fuel_used");
    sig_ = tls_global("__thread_local_runtime_signature");
    curr_ = counter("__zev_curr_memory_usage");
    total_ = counter("__zev_total_memory_usage");
    max_ = counter("__zev_max_memory_usage");
    FunctionCallee c = m.getOrInsertFunction("__commit_tls", Type::getVoidTy(ctx_));
    commit_ = cast<Function>(c.getCallee());
    commit_->setVisibility(GlobalValue::HiddenVisibility);
    commit_->setDSOLocal(true);
    commit_->addFnAttr(Attribute::NoUnwind);
  }

  bool run() {
    std::vector<Function*> work;
    for (Function& f : m_) {
      if (f.isDeclaration() || f.isIntrinsic() || is_excluded(f)) continue;
      work.push_back(&f);
    }
    for (Function* f : work) {
      if (placement_ == Placement::Reference) {
        meter_function_reference(*f);
      } else {
        meter_function(*f);
      }
    }
    internalize_mergeable(work);
    drop_unused_declarations();
    return !work.empty();
  }

 private:
  // A declaration that nothing in the unit uses is not kept: an object file would still list a
  // hidden undefined symbol for it, and for a thread-local one without its thread-local type,
  // which the linker refuses beside another unit's thread-local reference to the same name.
  void drop_unused_declarations() {
    for (GlobalVariable* g : {fuel_, sig_, curr_, total_, max_}) {
      if (g->isDeclaration() && g->use_empty()) g->eraseFromParent();
    }
    if (commit_->isDeclaration() && commit_->use_empty()) commit_->eraseFromParent();
  }

  GlobalVariable* tls_global(StringRef name) {
    auto* g = cast<GlobalVariable>(m_.getOrInsertGlobal(name, i64_));
    g->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
    g->setVisibility(GlobalValue::HiddenVisibility);
    g->setDSOLocal(true);
    return g;
  }

  // The runtime defines hidden aliases of the exported memory counters so that metered code
  // reaches them directly, without going through the global offset table.
  GlobalVariable* counter(StringRef name) {
    auto* g = cast<GlobalVariable>(m_.getOrInsertGlobal(name, i64_));
    g->setVisibility(GlobalValue::HiddenVisibility);
    g->setDSOLocal(true);
    return g;
  }

  void meter_function(Function& f) {
    std::vector<BasicBlock*> blocks;
    for (BasicBlock& bb : f) blocks.push_back(&bb);

    std::vector<HeapSite> heap_sites;
    std::vector<Instruction*> exits;
    std::vector<CallBase*> calls;
    std::vector<Instruction*> resumes;
    std::vector<unsigned> counts;  // taken before anything is added
    for (BasicBlock* bb : blocks) {
      counts.push_back(block_count(*bb));
      for (Instruction& i : *bb) {
        auto* cb = dyn_cast<CallBase>(&i);
        if (cb == nullptr || isa<IntrinsicInst>(cb)) continue;
        calls.push_back(cb);
        HeapOp op = classify(cb->getCalledFunction());
        if (op != HeapOp::None) heap_sites.push_back({cb, op});
      }
      Instruction* term = bb->getTerminator();
      if (auto* ret = dyn_cast<ReturnInst>(term)) exits.push_back(commit_point(ret));
      if (isa<ResumeInst>(term)) resumes.push_back(term);
    }

    // Within the function the accumulators live in two locals, promoted to registers below; the
    // thread-locals are brought up to date before every call, resume and commit, and read back
    // after every call. A call's normal successor gets a block of its own for that read.
    for (CallBase* cb : calls) {
      if (auto* inv = dyn_cast<InvokeInst>(cb);
          inv && !inv->getNormalDest()->getSinglePredecessor()) {
        SplitEdge(inv->getParent(), inv->getNormalDest());
      }
    }
    BasicBlock& entry = f.getEntryBlock();
    IRBuilder<> ab(&entry, entry.begin());
    AllocaInst* fuel = ab.CreateAlloca(i64_, nullptr, "zev.fuel");
    AllocaInst* sig = ab.CreateAlloca(i64_, nullptr, "zev.sig");
    // Where code at the head of a block goes: after the two locals in the entry block, after
    // PHIs and landing pads elsewhere; null for a block with no room for code (EH dispatch).
    auto head = [&](BasicBlock* bb) -> Instruction* {
      if (bb == &entry) return sig->getNextNode();
      auto ip = bb->getFirstInsertionPt();
      return ip == bb->end() ? nullptr : &*ip;
    };

    // Block steps: at the head of the original blocks, before any split below.
    for (uint64_t index = 0; index < blocks.size(); ++index) {
      BasicBlock* bb = blocks[index];
      unsigned count = counts[index];
      uint64_t constant = block_constant(f.getName(), index);
      Instruction* at = head(bb);
      if (count == 0 || at == nullptr) continue;
      IRBuilder<> b(at);
      b.CreateStore(b.CreateAdd(b.CreateLoad(i64_, fuel), b.getInt64(count)), fuel);
      b.CreateStore(b.CreateXor(b.CreateLoad(i64_, sig), b.getInt64(constant)), sig);
    }

    // Reads of the thread-locals go ahead of the step of the block they open.
    auto reload_at_head = [&](BasicBlock* bb) {
      if (Instruction* at = head(bb)) reload(at, fuel, sig);
    };
    reload_at_head(&entry);
    SmallPtrSet<BasicBlock*, 8> unwind_dests;
    for (CallBase* cb : calls) {
      flush(cb, fuel, sig);
      if (auto* inv = dyn_cast<InvokeInst>(cb)) {
        reload_at_head(inv->getNormalDest());
        if (unwind_dests.insert(inv->getUnwindDest()).second) reload_at_head(inv->getUnwindDest());
        continue;
      }
      if (auto* cbr = dyn_cast<CallBrInst>(cb)) {
        reload_after_callbr(cbr, fuel, sig);
        continue;
      }
      // Nothing of the function runs after a closing tail call (it commits before it) or after
      // a call that does not return. Any other call, also one that a `ret` follows, is followed
      // by a read: the callee may have committed, and the exit's write-back must not put back
      // charges that it has already committed.
      Instruction* next = cb->getNextNonDebugInstruction();
      if (is_contained(exits, cb) || next == nullptr || isa<UnreachableInst>(next)) continue;
      reload(next, fuel, sig);
    }
    for (Instruction* r : resumes) flush(r, fuel, sig);
    for (Instruction* at : exits) {
      // A closing tail call is one of `calls` and was written back before it already.
      if (!is_contained(calls, at)) flush(at, fuel, sig);
    }

    for (const HeapSite& s : heap_sites) account(s);
    for (Instruction* at : exits) insert_commit(at, fuel, sig);

    DominatorTree dt(f);
    PromoteMemToReg({fuel, sig}, dt);
    drop_unchanged_flushes(f);
    drop_dead_reads(f);
  }

  // A function that neither returns nor calls (an endless loop) writes nothing back, and the
  // promotion leaves it reads of the thread-locals and arithmetic on them, often a cycle through
  // a loop's PHIs, that nothing uses; code generation would drop them. They go here, so that a
  // unit whose code uses no accumulator at all does not reference them (see
  // drop_unused_declarations). Everything computed from the reads is live only if it reaches
  // a store, a call or a branch.
  void drop_dead_reads(Function& f) {
    SmallVector<Instruction*, 32> derived;
    SmallPtrSet<Instruction*, 32> in_derived;
    for (GlobalVariable* g : {fuel_, sig_}) {
      for (User* u : g->users()) {
        auto* ld = dyn_cast<LoadInst>(u);
        if (ld != nullptr && ld->getFunction() == &f && in_derived.insert(ld).second) {
          derived.push_back(ld);
        }
      }
    }
    for (std::size_t i = 0; i < derived.size(); ++i) {
      for (User* u : derived[i]->users()) {
        if (auto* ui = dyn_cast<Instruction>(u); ui != nullptr && in_derived.insert(ui).second) {
          derived.push_back(ui);
        }
      }
    }
    SmallVector<Instruction*, 32> live;
    SmallPtrSet<Instruction*, 32> is_live;
    for (Instruction* i : derived) {
      if (i->mayHaveSideEffects() || i->isTerminator()) {
        is_live.insert(i);
        live.push_back(i);
      }
    }
    while (!live.empty()) {
      Instruction* i = live.pop_back_val();
      for (Value* op : i->operands()) {
        auto* oi = dyn_cast<Instruction>(op);
        if (oi != nullptr && in_derived.contains(oi) && is_live.insert(oi).second) {
          live.push_back(oi);
        }
      }
    }
    SmallVector<Instruction*, 32> dead;
    for (Instruction* i : derived) {
      if (!is_live.contains(i)) dead.push_back(i);
    }
    for (Instruction* i : dead) i->dropAllReferences();
    for (Instruction* i : dead) i->eraseFromParent();
  }

  // The reference placement (see Placement::Reference). Counts are taken and heap sites found
  // before anything is added, as in meter_function.
  void meter_function_reference(Function& f) {
    std::vector<HeapSite> heap_sites;
    std::vector<Instruction*> exits;
    uint64_t index = 0;
    for (BasicBlock& bb : f) {
      unsigned count = block_count(bb);
      uint64_t constant = block_constant(f.getName(), index++);
      for (Instruction& i : bb) {
        if (auto* cb = dyn_cast<CallBase>(&i)) {
          if (HeapOp op = classify(cb->getCalledFunction()); op != HeapOp::None) {
            heap_sites.push_back({cb, op});
          }
        }
      }
      if (auto* ret = dyn_cast<ReturnInst>(bb.getTerminator())) exits.push_back(commit_point(ret));
      auto ip = bb.getFirstInsertionPt();
      if (count == 0 || ip == bb.end()) continue;
      IRBuilder<> b(&*ip);
      b.CreateStore(b.CreateAdd(b.CreateLoad(i64_, fuel_), b.getInt64(count)), fuel_);
      b.CreateStore(b.CreateXor(b.CreateLoad(i64_, sig_), b.getInt64(constant)), sig_);
    }
    for (const HeapSite& s : heap_sites) account(s);
    for (Instruction* at : exits) IRBuilder<>(at).CreateCall(commit_);
  }

  // A flush that writes back the value read from the same thread-local earlier in its block,
  // with no call or other store to it in between, changes nothing (a function that charged
  // nothing on the way); drop it.
  void drop_unchanged_flushes(Function& f) {
    std::vector<StoreInst*> dead;
    for (BasicBlock& bb : f) {
      for (Instruction& i : bb) {
        auto* st = dyn_cast<StoreInst>(&i);
        if (st == nullptr ||
            (st->getPointerOperand() != fuel_ && st->getPointerOperand() != sig_)) {
          continue;
        }
        auto* ld = dyn_cast<LoadInst>(st->getValueOperand());
        if (ld == nullptr || ld->getParent() != &bb ||
            ld->getPointerOperand() != st->getPointerOperand()) {
          continue;
        }
        bool clobbered = false;
        for (Instruction* p = ld->getNextNode(); p != st; p = p->getNextNode()) {
          if (isa<CallBase>(p) || (isa<StoreInst>(p) && cast<StoreInst>(p)->getPointerOperand() ==
                                                            st->getPointerOperand())) {
            clobbered = true;
            break;
          }
        }
        if (!clobbered) dead.push_back(st);
      }
    }
    for (StoreInst* st : dead) st->eraseFromParent();
  }

  // An asm goto leaves its block along several edges, so the read after it goes to the head of
  // each of its targets. Such a target may be entered along other edges too (the label of an
  // asm goto is often also reached by falling through); the end of each of those other
  // predecessors writes the accumulators back, so that the read at the head is right whichever
  // edge was taken. (The edges of an asm goto cannot be split: its targets are its operands.)
  void reload_after_callbr(CallBrInst* cbr, AllocaInst* fuel, AllocaInst* sig) {
    SmallPtrSet<BasicBlock*, 4> done;
    for (BasicBlock* target : successors(cbr->getParent())) {
      if (!done.insert(target).second) continue;
      Instruction* at = target->getFirstNonPHI();
      if (at == nullptr || at->isEHPad()) continue;
      for (BasicBlock* pred : predecessors(target)) {
        if (pred != cbr->getParent()) flush(pred->getTerminator(), fuel, sig);
      }
      reload(&*target->getFirstInsertionPt(), fuel, sig);
    }
  }

  void flush(Instruction* before, AllocaInst* fuel, AllocaInst* sig) {
    IRBuilder<> b(before);
    b.CreateStore(b.CreateLoad(i64_, fuel), fuel_);
    b.CreateStore(b.CreateLoad(i64_, sig), sig_);
  }

  void reload(Instruction* before, AllocaInst* fuel, AllocaInst* sig) {
    IRBuilder<> b(before);
    b.CreateStore(b.CreateLoad(i64_, fuel_), fuel);
    b.CreateStore(b.CreateLoad(i64_, sig_), sig);
  }

  // Where the commit of a return goes: before a closing tail call (so that it stays a tail call),
  // otherwise before the `ret` itself.
  // An intrinsic is never a closing tail call: it is not a call of a function (a value
  // intrinsic becomes a few instructions; memcpy and memset become at most a call of the C
  // library), so a `ret` after it commits itself.
  static Instruction* commit_point(ReturnInst* ret) {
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

  // The test reads the locals, which the flush before it has just written to the thread-locals.
  void insert_commit(Instruction* at, AllocaInst* fuel, AllocaInst* sig) {
    IRBuilder<> b(at);
    Value* pending = b.CreateOr(b.CreateLoad(i64_, fuel), b.CreateLoad(i64_, sig));
    Value* any = b.CreateICmpNE(pending, b.getInt64(0));
    Instruction* then = SplitBlockAndInsertIfThen(any, at, false);
    IRBuilder<> tb(then);
    tb.CreateCall(commit_);
  }

  // Emits `if (cond) { body }` immediately before `at` and returns a builder inside the body.
  IRBuilder<> guarded(Instruction* at, Value* cond) {
    Instruction* then = SplitBlockAndInsertIfThen(cond, at, false);
    return IRBuilder<>(then);
  }

  void raise_peak(IRBuilder<>& b, Value* old) {
    b.CreateAtomicRMW(AtomicRMWInst::Max, max_, old, MaybeAlign(8), AtomicOrdering::Monotonic);
  }

  void account(const HeapSite& s) {
    CallBase* call = s.call;
    IRBuilder<> b(call);
    auto as_i64 = [&](Value* v) { return b.CreateZExtOrTrunc(v, i64_); };
    switch (s.op) {
      case HeapOp::Alloc: {
        // Sizes 1 ..= INT64_MAX count; 0 and unrepresentable requests move nothing.
        Value* size = as_i64(call->getArgOperand(0));
        Value* ok = b.CreateICmpULT(b.CreateSub(size, b.getInt64(1)), b.getInt64(kInt64Max));
        IRBuilder<> g = guarded(call, ok);
        Value* old = g.CreateAtomicRMW(AtomicRMWInst::Add, curr_, size, MaybeAlign(8),
                                       AtomicOrdering::Monotonic);
        g.CreateAtomicRMW(AtomicRMWInst::Add, total_, size, MaybeAlign(8),
                          AtomicOrdering::Monotonic);
        raise_peak(g, old);
        break;
      }
      case HeapOp::Resize: {
        Value* old_size = as_i64(call->getArgOperand(1));
        Value* new_size = as_i64(call->getArgOperand(3));
        Value* ok = b.CreateICmpULE(new_size, b.getInt64(kInt64Max));
        IRBuilder<> g = guarded(call, ok);
        Value* d = g.CreateSub(new_size, old_size);
        Value* old = g.CreateAtomicRMW(AtomicRMWInst::Add, curr_, d, MaybeAlign(8),
                                       AtomicOrdering::Monotonic);
        Value* grow = g.CreateSelect(g.CreateICmpSGT(d, g.getInt64(0)), d, g.getInt64(0));
        g.CreateAtomicRMW(AtomicRMWInst::Add, total_, grow, MaybeAlign(8),
                          AtomicOrdering::Monotonic);
        raise_peak(g, old);
        break;
      }
      case HeapOp::SizedRelease: {
        Value* ptr = call->getArgOperand(0);
        Value* size = as_i64(call->getArgOperand(1));
        Value* ok = b.CreateAnd(b.CreateICmpNE(size, b.getInt64(0)), b.CreateIsNotNull(ptr));
        IRBuilder<> g = guarded(call, ok);
        g.CreateAtomicRMW(AtomicRMWInst::Sub, curr_, size, MaybeAlign(8),
                          AtomicOrdering::Monotonic);
        break;
      }
      case HeapOp::UnsizedRelease: {
        // The module's operator new keeps each block's size in the 8 bytes before it.
        Value* ptr = call->getArgOperand(0);
        IRBuilder<> g = guarded(call, b.CreateIsNotNull(ptr));
        Value* header = g.CreateGEP(g.getInt8Ty(), ptr, g.getInt64(-8));
        Value* size = g.CreateAlignedLoad(i64_, header, MaybeAlign(8));
        g.CreateAtomicRMW(AtomicRMWInst::Sub, curr_, size, MaybeAlign(8),
                          AtomicOrdering::Monotonic);
        break;
      }
      case HeapOp::None:
        break;
    }
  }

  void internalize_mergeable(const std::vector<Function*>& metered) {
    SmallPtrSet<const Function*, 32> internalized;
    for (Function* f : metered) {
      if (!is_mergeable(f->getLinkage())) continue;
      f->setLinkage(GlobalValue::InternalLinkage);
      f->setVisibility(GlobalValue::DefaultVisibility);
      f->setComdat(nullptr);
      f->setDSOLocal(true);
      internalized.insert(f);
    }
    if (internalized.empty()) return;
    for (GlobalAlias& a : m_.aliases()) {
      if (!is_mergeable(a.getLinkage()) && a.getLinkage() != GlobalValue::WeakODRLinkage) continue;
      auto* target = dyn_cast<Function>(a.getAliaseeObject());
      if (target == nullptr || !internalized.contains(target)) continue;
      a.setLinkage(GlobalValue::InternalLinkage);
      a.setVisibility(GlobalValue::DefaultVisibility);
      a.setDSOLocal(true);
    }
    // A mergeable vtable could be replaced by another unit's copy that points at unmetered
    // functions; each unit keeps its own.
    for (GlobalVariable& g : m_.globals()) {
      StringRef n = g.getName();
      if (!g.hasInitializer() || !is_mergeable(g.getLinkage())) continue;
      if (!n.startswith("_ZTV") && !n.startswith("_ZTT")) continue;
      g.setLinkage(GlobalValue::InternalLinkage);
      g.setVisibility(GlobalValue::DefaultVisibility);
      g.setComdat(nullptr);
      g.setDSOLocal(true);
    }
  }

  Module& m_;
  LLVMContext& ctx_;
  Type* i64_;
  GlobalVariable* fuel_;
  GlobalVariable* sig_;
  GlobalVariable* curr_;
  GlobalVariable* total_;
  GlobalVariable* max_;
  Function* commit_;
  Placement placement_;
};

// The plugin is built twice from this file: the metering step itself, and with
// ZEV_METERING_REFERENCE_PLACEMENT the reference placement that tests compare it against.
#ifdef ZEV_METERING_REFERENCE_PLACEMENT
constexpr Placement kPlacement = Placement::Reference;
constexpr const char* kPluginName = "zev-metering-reference";
#else
constexpr Placement kPlacement = Placement::Registers;
constexpr const char* kPluginName = "zev-metering";
#endif

struct MeteringPass : PassInfoMixin<MeteringPass> {
  PreservedAnalyses run(Module& m, ModuleAnalysisManager&) {
    return Metering(m, kPlacement).run() ? PreservedAnalyses::none() : PreservedAnalyses::all();
  }
  static bool isRequired() { return true; }
};

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, kPluginName, "1", [](PassBuilder& pb) {
            pb.registerOptimizerLastEPCallback(
                [](ModulePassManager& mpm, OptimizationLevel) { mpm.addPass(MeteringPass()); });
          }};
}
