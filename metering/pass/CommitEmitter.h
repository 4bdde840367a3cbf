// What metered code does with the counters that differs between targets: the commit, the
// signature constants of the steps, the relaxed updates of a counter. One implementation per
// target (x86-64, AArch64, and a generic one for the others), chosen once for a module
// (CommitEmitter::for_module); the placement asks it and tests no target itself.
#pragma once

#include <memory>

#include "Runtime.h"
#include "llvm/ADT/DenseMap.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/MDBuilder.h"

namespace zev::metering::pass {
using namespace llvm;

class CommitEmitter {
 public:
  // The emitter for the module's target architecture.
  static std::unique_ptr<CommitEmitter> for_module(Module& m, const RuntimeSymbols& rt);
  virtual ~CommitEmitter() = default;

  // The signature constant of a block, from the block's 64-bit hash (block_constant) and its
  // function's (function_constant): a value that the target's steps build cheaply. Both
  // placements take their constants from here.
  virtual uint64_t signature_constant(uint64_t hash, uint64_t /*function*/) const { return hash; }

  // A signature constant as the operand of a step's exclusive-or. `across_calls`: the step is in
  // a loop that calls functions which may see the accumulators, so that a constant in a
  // register would have to outlive those calls.
  virtual Value* signature_operand(IRBuilder<>& b, uint64_t value, bool across_calls = false) = 0;

  // How many integer registers the target's calling convention passes arguments in: a caller's
  // pending delta goes to a callee in two more parameters only where they still fit
  // (hand_off_pending). 0: the convention is not known, every call writes back.
  virtual unsigned integer_argument_registers() const { return 0; }

  // Whether the functions' code keeps its pending fuel negated: its steps add the negated counts,
  // the hand-off passes and the hand-back returns it so, and the thread-locals (which the runtime
  // reads) still hold the positive count. The commit then gives it to the budget's atomic
  // addition as it is, and tests the result against it.
  virtual bool negated_fuel() const { return false; }
  // A count as the pending fuel holds it.
  uint64_t as_pending(uint64_t count) const { return negated_fuel() ? 0 - count : count; }
  // The pending fuel as a positive amount.
  Value* positive_fuel(IRBuilder<>& b, Value* pending) const {
    return negated_fuel() ? b.CreateSub(b.getInt64(0), pending) : pending;
  }

  // `counter += amount`, one relaxed atomic update whose result is unused (the profile records).
  virtual void add(IRBuilder<>& b, Constant* counter, Value* amount);

  // The commit, inline, immediately before `at`: what __commit_tls does, on the thread-locals
  // plus the pending delta in `fuel` and `sig`. `positive`: the pending fuel is known to be at
  // least 1 there. `clear`: the thread-locals are known to hold 0 there (ClearThreadLocals.h),
  // so the commit takes the pending delta alone and leaves them as they are. `profile_fuel`: the
  // function's profile counter, or null; `profile_base` as for profile_add.
  void commit(Instruction* at, AllocaInst* fuel, AllocaInst* sig, bool positive, bool clear,
              Constant* profile_fuel, AllocaInst* profile_base);

  // The pending fuel into the function's profile counter (nothing without one). `profile_base`,
  // where not null, holds the part of it that a caller handed over and has counted as its own
  // already: it is left out, and is 0 from here on.
  void profile_add(IRBuilder<>& b, AllocaInst* fuel, AllocaInst* profile_base,
                   Constant* profile_fuel);

 protected:
  CommitEmitter(Module& m, const RuntimeSymbols& rt) : m_(m), rt_(rt) {}

  // The addresses through which one commit reaches the budget and the signature, built at `b`.
  // `both`: the commit certainly updates both (its pending fuel is known to be positive).
  struct Counters {
    Value* budget;     // __fuel_remaining
    Value* signature;  // __runtime_signature
  };
  virtual Counters counters(IRBuilder<>& b, bool both);
  // `__runtime_signature ^= s`, relaxed.
  virtual void fold_signature(IRBuilder<>& b, Value* signature, Value* s);
  // `__fuel_remaining -= f`, relaxed; gives the value before.
  virtual Value* fetch_sub_budget(IRBuilder<>& b, Value* budget, Value* f);
  // Subtracts the pending fuel `f` (as the pending fuel holds it) from the budget and reports an
  // exhausted one; gives the block in which the commit's code continues.
  virtual BasicBlock* charge_budget(Instruction* at, Value* budget, Value* f, Value* s,
                                    MDBuilder& md);
  // An exhausted budget: the thread-locals get the pending values, then the report.
  void report_exhausted(IRBuilder<>& rb, Instruction* at, Value* f, Value* s);
  // The budget charged, immediately before `at`, by one inline assembly whose operands are the
  // budget's address, the amount `f` and the label of the report of an exhausted budget, to
  // which it jumps when the budget is exhausted. Gives the assembly's call, whose normal
  // destination is the block in which the commit's code continues.
  CallBrInst* charge_by_assembly(Instruction* at, Value* budget, Value* f, Value* s,
                                 StringRef text, StringRef constraints);

  Module& m_;
  const RuntimeSymbols& rt_;
};

}  // namespace zev::metering::pass
