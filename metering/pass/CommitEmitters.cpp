// The commit emitters: the shared commit sequence (CommitEmitter::commit) and one class per
// target for what differs in it.
//
//   fuel = tls_fuel + delta_fuel; sig = tls_sig ^ delta_sig   // the delta alone where the
//                                                             // thread-locals are known 0
//   if (fuel >= 1) {                        // known (`positive`) when every path since the
//     if (fetch_sub(__fuel_remaining, fuel) - fuel < 0) {   // last call charges a block:
//       tls_fuel = fuel; tls_sig = sig;     // pending fuel is never negative (only counts
//       __zev_fuel_exhausted();             // are added to it, and a commit clears it)
//     }
//   }
//   if (sig != 0) fetch_xor(__runtime_signature, sig)   // the test only where not `positive`
//   tls_fuel = 0; tls_sig = 0               // (fuel was 0 if it was not at least 1; left out
//                                           // where they were known 0)
//
// Relaxed atomics on hidden aliases of the counters (which the runtime keeps side by side:
// CommitEmitter::counters), in the order __commit_tls has them (the fuel subtraction and its
// test, then the fold of the signature); the report of an exhausted budget is out of line and
// cold, so the common path needs no call (and a leaf function no frame).
#include <string>

#include "CommitEmitter.h"
#include "Statistics.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/Triple.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"

namespace zev::metering::pass {

void CommitEmitter::add(IRBuilder<>& b, Constant* counter, Value* amount) {
  b.CreateAtomicRMW(AtomicRMWInst::Add, counter, amount, MaybeAlign(8),
                    AtomicOrdering::Monotonic);
}

CommitEmitter::Counters CommitEmitter::counters(IRBuilder<>&, bool) {
  return {rt_.fuel_remaining, rt_.signature};
}

void CommitEmitter::fold_signature(IRBuilder<>& b, Value* signature, Value* s) {
  b.CreateAtomicRMW(AtomicRMWInst::Xor, signature, s, MaybeAlign(8), AtomicOrdering::Monotonic);
}

Value* CommitEmitter::fetch_sub_budget(IRBuilder<>& b, Value* budget, Value* f) {
  return b.CreateAtomicRMW(AtomicRMWInst::Sub, budget, f, MaybeAlign(8),
                           AtomicOrdering::Monotonic);
}

void CommitEmitter::profile_add(IRBuilder<>& b, AllocaInst* fuel, AllocaInst* profile_base,
                                Constant* profile_fuel) {
  if (profile_fuel == nullptr) return;
  Value* amount = b.CreateLoad(rt_.i64, fuel);
  if (profile_base != nullptr) {
    amount = b.CreateSub(amount, b.CreateLoad(rt_.i64, profile_base));
    b.CreateStore(b.getInt64(0), profile_base);
  }
  add(b, profile_fuel, positive_fuel(b, amount));
}

void CommitEmitter::commit(Instruction* at, AllocaInst* fuel, AllocaInst* sig, bool positive,
                           bool clear, Constant* profile_fuel, AllocaInst* profile_base) {
  ++NumCommits;
  if (positive) ++NumCommitsCharged;
  if (clear) ++NumCommitsClear;
  MDBuilder md(m_.getContext());
  IRBuilder<> b(at);
  // Before the budget's test, so that a run ended by it has its last charge in the profile too.
  profile_add(b, fuel, profile_base, profile_fuel);
  Value* f = b.CreateLoad(rt_.i64, fuel);
  Value* s = b.CreateLoad(rt_.i64, sig);
  if (!clear) {
    f = negated_fuel() ? b.CreateSub(f, b.CreateLoad(rt_.i64, rt_.fuel))
                       : b.CreateAdd(b.CreateLoad(rt_.i64, rt_.fuel), f);
    s = b.CreateXor(b.CreateLoad(rt_.i64, rt_.sig), s);
  }
  Counters c = counters(b, positive);
  if (positive) {
    charge_budget(at, c.budget, f, s, md);
  } else {
    Value* any = negated_fuel() ? b.CreateICmpSLT(f, b.getInt64(0))
                                : b.CreateICmpSGT(f, b.getInt64(0));
    Instruction* then = SplitBlockAndInsertIfThen(any, at, false, md.createBranchWeights(1000, 1));
    charge_budget(then, c.budget, f, s, md);
  }
  IRBuilder<> cb(at);
  // Where fuel is certainly pending the commit touches the counters anyway, and a fold of a
  // pending signature of 0 (rare: the constants would have to cancel) changes no value; the
  // test is left out there.
  Instruction* fold = at;
  if (!positive) {
    fold = SplitBlockAndInsertIfThen(cb.CreateICmpNE(s, cb.getInt64(0)), at, false,
                                     md.createBranchWeights(1000, 1));
  }
  IRBuilder<> fb(fold);
  fold_signature(fb, c.signature, s);
  // Either way both accumulators are 0 now: when nothing was charged the fuel held 0 already
  // (pending fuel is never negative), so no value has to be carried past the tests. The two
  // stores are adjacent, and AArch64 makes them one `stp xzr, xzr` (the thread-locals are the
  // two halves of one block). Where they held 0 they still do.
  if (clear) return;
  IRBuilder<> eb(at);
  eb.CreateStore(eb.getInt64(0), rt_.fuel);
  eb.CreateStore(eb.getInt64(0), rt_.sig);
}

BasicBlock* CommitEmitter::charge_budget(Instruction* at, Value* budget, Value* f, Value* s,
                                         MDBuilder& md) {
  IRBuilder<> b(at);
  // Exhausted when the budget before was less than the amount: the true difference is below
  // 0, also where the 64-bit subtraction wraps (a budget near INT64_MIN).
  Value* amount = positive_fuel(b, f);
  Value* exhausted = b.CreateICmpSLT(fetch_sub_budget(b, budget, amount), amount);
  Instruction* report =
      SplitBlockAndInsertIfThen(exhausted, at, true, md.createBranchWeights(1, 1u << 20));
  IRBuilder<> rb(report);
  report_exhausted(rb, at, f, s);
  report->eraseFromParent();
  return at->getParent();
}

void CommitEmitter::report_exhausted(IRBuilder<>& rb, Instruction* at, Value* f, Value* s) {
  rb.CreateStore(positive_fuel(rb, f), rt_.fuel);
  rb.CreateStore(s, rt_.sig);
  // The report never returns. It is reached by a jump (a tail call taking the function's own
  // return type, then a `ret` that never runs), so that the function needs no frame of its
  // own for it: a leaf function stays a leaf.
  Type* ret = at->getFunction()->getReturnType();
  FunctionType* type = FunctionType::get(ret, false);
  CallInst* call =
      rb.CreateCall(type, ConstantExpr::getBitCast(rt_.exhausted, PointerType::getUnqual(type)));
  call->setTailCall();
  call->addFnAttr(Attribute::Cold);
  if (ret->isVoidTy()) {
    rb.CreateRetVoid();
  } else {
    rb.CreateRet(call);
  }
}

CallBrInst* CommitEmitter::charge_by_assembly(Instruction* at, Value* budget, Value* f, Value* s,
                                              StringRef text, StringRef constraints) {
  LLVMContext& ctx = m_.getContext();
  BasicBlock* head = at->getParent();
  BasicBlock* cont = head->splitBasicBlock(at);
  BasicBlock* report = BasicBlock::Create(ctx, "", head->getParent(), cont);
  head->getTerminator()->eraseFromParent();
  FunctionType* type = FunctionType::get(
      Type::getVoidTy(ctx), {budget->getType(), rt_.i64, Type::getInt8PtrTy(ctx)}, false);
  IRBuilder<> hb(head);
  CallBrInst* call = hb.CreateCallBr(type, InlineAsm::get(type, text, constraints, true), cont,
                                     {report}, {budget, f, BlockAddress::get(report)});
  IRBuilder<> rb(report);
  report_exhausted(rb, at, f, s);
  return call;
}

namespace {

// Targets without an emitter of their own: the signature constants of the steps in read-only
// data, the atomic operations as LLVM's.
class GenericEmitter : public CommitEmitter {
 public:
  GenericEmitter(Module& m, const RuntimeSymbols& rt) : CommitEmitter(m, rt) {}

  // A signature constant loaded from read-only data. On x86-64 code generation folds the load
  // into the exclusive-or as a memory operand, where an immediate would take an instruction
  // (and a register) of its own.
  Value* signature_operand(IRBuilder<>& b, uint64_t value, bool) override {
    return b.CreateLoad(rt_.i64, constant_global(value));
  }

 private:
  GlobalVariable* constant_global(uint64_t value) {
    GlobalVariable*& g = constants_[value];
    if (g == nullptr) {
      g = new GlobalVariable(m_, rt_.i64, true, GlobalValue::PrivateLinkage,
                             ConstantInt::get(rt_.i64, value), "zev.sig");
      g->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
      g->setAlignment(Align(8));
      g->setExternallyInitialized(true);  // read-only data that is not folded into immediates
    }
    return g;
  }

  DenseMap<uint64_t, GlobalVariable*> constants_;
};

// x86-64: the subtraction from the budget itself sets the sign of the resulting budget.
class X86_64Emitter : public GenericEmitter {
 public:
  using GenericEmitter::GenericEmitter;

  unsigned integer_argument_registers() const override { return 6; }

 protected:
  // A locked `sub` and a jump on its sign flag, in place of an exchange-and-add of the negated
  // amount and a comparison (code generation folds the flags of an atomic operation only for a
  // constant operand). The same relaxed read-modify-write, the same test.
  BasicBlock* charge_budget(Instruction* at, Value* budget, Value* f, Value* s,
                            MDBuilder&) override {
    // `jl` (sign differs from overflow): the true difference is below 0, also where the
    // subtraction wraps (a budget near INT64_MIN).
    CallBrInst* call =
        charge_by_assembly(at, budget, f, s, "lock subq $1, $0\n\tjl ${2:l}",
                           "*m,r,i,~{cc},~{memory},~{dirflag},~{fpsr},~{flags}");
    call->addParamAttr(0, Attribute::get(m_.getContext(), Attribute::ElementType, rt_.i64));
    return call->getDefaultDest();
  }
};

// AArch64: signature constants as immediates, and exclusive load/store loops where the function
// may not use the LSE atomics.
class AArch64Emitter : public CommitEmitter {
 public:
  AArch64Emitter(Module& m, const RuntimeSymbols& rt) : CommitEmitter(m, rt) {}

  // A 64-bit immediate is built 16 bits at a time: a `mov` of one nonzero 16-bit chunk, then a
  // `movk` for each further one, so a constant of four random chunks takes four instructions
  // wherever a step needs it (the exclusive-or has no 64-bit immediate form). A block's constant
  // here has two nonzero chunks taken from its hash, at two of the four places: a `mov` and one
  // `movk`. The two places are the function's (six pairs, chosen by the hash of its name), the
  // same for all its blocks, so that the increments of its steps, which combine the constants of
  // several of its blocks, take two instructions as well (with places differing per block they
  // took four). Within a function that leaves 32 bits of entropy per block; across functions the
  // places spread over all 64 bits of the signature.
  uint64_t signature_constant(uint64_t hash, uint64_t function) const override {
    static const unsigned kPlaces[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    const unsigned* at = kPlaces[(function >> 32) % 6];
    uint64_t low = hash & 0xffff, high = (hash >> 16) & 0xffff;
    low += low == 0;
    high += high == 0;
    return low << (16 * at[0]) | high << (16 * at[1]);
  }

  // An exclusive-or takes no memory operand, and a load would be repeated on every trip of a
  // loop; an immediate is built once, outside the loop, in a register.
  //
  // In a loop whose calls may see the accumulators, though, code generation builds the constant
  // again after every call (two instructions: it counts that as cheaper than keeping it in a
  // register that the calls must preserve). There the constant is made once on entry to the
  // function, through an empty inline assembly that code generation cannot see into, and kept
  // in such a register: one move a trip where a step's increment goes into a call's argument,
  // none where the exclusive-or takes it directly.
  Value* signature_operand(IRBuilder<>& b, uint64_t value, bool across_calls) override {
    if (!across_calls) return b.getInt64(value);
    Function* f = b.GetInsertBlock()->getParent();
    Value*& v = kept_[{f, value}];
    if (v == nullptr) {
      BasicBlock& entry = f->getEntryBlock();
      IRBuilder<> eb(&entry, entry.getFirstInsertionPt());
      FunctionType* t = FunctionType::get(rt_.i64, {rt_.i64}, false);
      v = eb.CreateCall(t, InlineAsm::get(t, "", "=r,0", false), {eb.getInt64(value)});
    }
    return v;
  }



  unsigned integer_argument_registers() const override { return 8; }

  // The pending fuel negated: the commit's `ldadd` takes it as it is (a positive amount would
  // take a `neg` first), and so does the test of the budget it left, a `cmn` (a positive amount
  // would be needed beside the negated one, an instruction more wherever the last step's count is
  // added to it on the way). A step subtracts where it added, in the same one instruction.
  bool negated_fuel() const override { return true; }

  void add(IRBuilder<>& b, Constant* counter, Value* amount) override {
    if (exclusive_loops(*b.GetInsertBlock()->getParent())) {
      exclusive_update(b, "add", counter, amount);
    } else {
      CommitEmitter::add(b, counter, amount);
    }
  }

 protected:
  // A commit that certainly charges the budget folds the signature as well, and takes both
  // addresses from one: the runtime keeps the signature 8 bytes after the budget, so the second
  // is one `add` instead of an `adrp` and an `add` of its own. The budget's address goes through
  // an empty inline assembly, so that code generation does not build the signature's again from
  // its symbol. (Where a commit may find nothing pending it touches neither counter, and the
  // addresses are built only on the paths that use them.)
  Counters counters(IRBuilder<>& b, bool both) override {
    if (!both) return CommitEmitter::counters(b, both);
    PointerType* type = rt_.fuel_remaining->getType();
    FunctionType* pass_on = FunctionType::get(type, {type}, false);
    Value* budget =
        b.CreateCall(pass_on, InlineAsm::get(pass_on, "", "=r,0", false), {rt_.fuel_remaining});
    Value* bytes = b.CreateBitCast(budget, b.getInt8PtrTy());
    return {budget, b.CreateBitCast(b.CreateConstInBoundsGEP1_64(b.getInt8Ty(), bytes, 8), type)};
  }

  void fold_signature(IRBuilder<>& b, Value* signature, Value* s) override {
    if (exclusive_loops(*b.GetInsertBlock()->getParent())) {
      exclusive_update(b, "eor", signature, s);
    } else {
      CommitEmitter::fold_signature(b, signature, s);
    }
  }

  // With LSE: `ldadd` of the negated amount and `cmn` of the budget before with it, then `b.lt`
  // on the true sign of their sum (the flags of the comparison, not of the stored value, so also
  // where the 64-bit sum wraps: a budget near INT64_MIN); one relaxed read-modify-write, the same
  // test as elsewhere. (Code generation folds no comparison into an atomic operation, and turns
  // a comparison with a negated value into `cmn` only for equality.)
  BasicBlock* charge_budget(Instruction* at, Value* budget, Value* f, Value* s,
                            MDBuilder& md) override {
    // (The assembly takes the amount negated, as the pending fuel holds it.)
    if (!negated_fuel() || exclusive_loops(*at->getFunction())) {
      return CommitEmitter::charge_budget(at, budget, f, s, md);
    }
    return charge_by_assembly(at, budget, f, s, "ldadd $1, x16, [$0]\n\tcmn x16, $1\n\tb.lt ${2:l}",
                              "r,r,i,~{x16},~{cc},~{memory}")
        ->getDefaultDest();
  }

  Value* fetch_sub_budget(IRBuilder<>& b, Value* budget, Value* f) override {
    if (!exclusive_loops(*b.GetInsertBlock()->getParent())) {
      return CommitEmitter::fetch_sub_budget(b, budget, f);
    }
    StructType* result = StructType::get(rt_.i64, rt_.i64, b.getInt32Ty());
    FunctionType* type = FunctionType::get(result, {budget->getType(), rt_.i64}, false);
    InlineAsm* loop = InlineAsm::get(
        type, "1:\n\tldxr $0, [$3]\n\tsub $1, $0, $4\n\tstxr ${2:w}, $1, [$3]\n\tcbnz ${2:w}, 1b",
        "=&r,=&r,=&r,r,r,~{memory}", true);
    return b.CreateExtractValue(b.CreateCall(type, loop, {budget, f}), 0);
  }

 private:
  // Without the LSE atomics (the baseline v8.0 that compilers target by default), atomic
  // read-modify-writes become calls of out-of-line helpers that pick LSE or an exclusive loop at
  // run time: two calls in every commit, and with them a frame in every leaf function. There the
  // commit's updates are written as inline exclusive load/store loops instead, relaxed like the
  // atomic operations they stand for. Where the function may use LSE (+lse, or an architecture
  // from v8.1 on) the atomic operations stay, and become single instructions.
  static bool exclusive_loops(const Function& f) {
    Attribute a = f.getFnAttribute("target-features");
    if (!a.isValid()) return false;
    SmallVector<StringRef, 16> features;
    a.getValueAsString().split(features, ',');
    bool outline = false, lse = false;
    for (StringRef feature : features) {
      if (feature == "+outline-atomics") outline = true;
      if (feature == "-outline-atomics") outline = false;
      if (feature == "+lse" || feature.startswith("+v9") ||
          (feature.startswith("+v8.") && feature != "+v8.0a")) {
        lse = true;
      }
      if (feature == "-lse") lse = false;
    }
    return outline && !lse;
  }

  // The constants kept in a register across calls, per function (signature_operand).
  DenseMap<std::pair<Function*, uint64_t>, Value*> kept_;

  // `counter op= value` as one exclusive load/store loop; gives the counter's new value.
  Value* exclusive_update(IRBuilder<>& b, const char* op, Value* counter, Value* value) {
    StructType* result = StructType::get(rt_.i64, b.getInt32Ty());
    FunctionType* type = FunctionType::get(result, {counter->getType(), rt_.i64}, false);
    std::string text = std::string("1:\n\tldxr $0, [$2]\n\t") + op +
                       " $0, $0, $3\n\tstxr ${1:w}, $0, [$2]\n\tcbnz ${1:w}, 1b";
    InlineAsm* loop = InlineAsm::get(type, text, "=&r,=&r,r,r,~{memory}", true);
    return b.CreateExtractValue(b.CreateCall(type, loop, {counter, value}), 0);
  }
};

}  // namespace

std::unique_ptr<CommitEmitter> CommitEmitter::for_module(Module& m, const RuntimeSymbols& rt) {
  switch (Triple(m.getTargetTriple()).getArch()) {
    case Triple::x86_64:
      return std::make_unique<X86_64Emitter>(m, rt);
    case Triple::aarch64:
      return std::make_unique<AArch64Emitter>(m, rt);
    default:
      return std::make_unique<GenericEmitter>(m, rt);
  }
}

}  // namespace zev::metering::pass
