// The plan of one function that every stage of the metering pass works on, and the census that
// starts it: the cost model, the signature constants, the observation points and the exits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/Analysis/BlockFrequencyInfo.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Instructions.h"

namespace zev::metering::pass {
using namespace llvm;

class CommitEmitter;
struct Handoff;

// What a block's literal step adds to the two accumulators. Counts add and constants
// exclusive-or, both linear, so charges combine along paths and the same arithmetic serves both.
struct Charge {
  uint64_t fuel = 0;
  uint64_t sig = 0;
  bool operator==(const Charge& o) const { return fuel == o.fuel && sig == o.sig; }
  bool zero() const { return fuel == 0 && sig == 0; }
};

enum class HeapOp { None, Alloc, Resize, SizedRelease, UnsizedRelease };

struct HeapSite {
  CallBase* call;
  HeapOp op;
};

// One function as the census found it, before anything was added, and what the later stages
// decided about it. Blocks are numbered in function order; number `root()` stands for the world
// outside the function (and, in the spanning tree, for every pinned block).
struct FunctionPlan {
  explicit FunctionPlan(Function& fn) : f(fn) {}
  unsigned size() const { return blocks.size(); }
  unsigned root() const { return blocks.size(); }

  Function& f;
  std::vector<BasicBlock*> blocks;
  DenseMap<BasicBlock*, unsigned> index_of;
  DenseSet<Instruction*> original;  // the function's own instructions, which tidying leaves alone
  // The census.
  std::vector<Charge> charge;  // per block, the literal step's charge (the stages move it)
  std::vector<bool> observed;  // per block, whether it holds an observation point or an exit
  std::vector<HeapSite> heap_sites;
  std::vector<CallBase*> observing;  // calls that can see the accumulators
  std::vector<Instruction*> exits;   // where the commits go
  std::vector<Instruction*> resumes;
  SmallPtrSet<Instruction*, 8> charged;  // the exits at which fuel is certainly pending
  bool funclets = false;  // Windows-style exception funclets
  // The hand-off (Handoff.h): the caller's pending fuel and signature as the function receives
  // them, from which its pending delta starts (null: from 0), and the calls among `observing`
  // that pass the pending delta to their callee instead of writing it back.
  Value* fuel_in = nullptr;
  Value* sig_in = nullptr;
  SmallPtrSet<CallBase*, 8> passing;
  // Pinning: the blocks whose pending delta is exact past their own step.
  std::vector<bool> pinned;
  // Charges that the readouts of loops moved onto edges of the function (from, to).
  DenseMap<std::pair<BasicBlock*, BasicBlock*>, Charge> edge_charge;
};

// Census: takes a function that nothing has changed yet; gives its plan with the literal charge
// of every block, its heap sites, its observation points, its exits (and which of them have fuel
// certainly pending) and its `resume`s; with a hand-off, what the function receives from its
// callers and which of its calls pass on.
FunctionPlan census(Function& f, const CommitEmitter& emitter, const Handoff* handoff = nullptr);

// The cost model: the number of the block's instructions, not counting PHI nodes, debug and
// lifetime intrinsics, and a terminator that is a `ret` or an unconditional `br`; nor those in
// `added`, which the pass itself put there (the hand-back's, Handoff.h).
unsigned block_count(const BasicBlock& bb, const DenseSet<const Instruction*>* added = nullptr);

// The 64-bit hash of block `index` of the function, from which the target's emitter makes the
// block's signature constant (CommitEmitter::signature_constant): never 0, the same on every
// rebuild.
uint64_t block_constant(StringRef function_name, uint64_t index);

// The 64-bit hash of the function as a whole, from which the target's emitter may take what all
// of its blocks' constants share (on AArch64 the places of their two chunks).
uint64_t function_constant(StringRef function_name);

// Which heap operation, if any, a call of the function is.
HeapOp classify(const Function* callee);

// Whether a call can see the accumulators: it may run metered code (which commits) or unwind.
bool observes(const CallBase& cb);

// Routines of the platform that only compute on their arguments and memory: a call of one is not
// an observation point.
bool is_leaf_library_routine(StringRef name);

// Where the commit of a return goes: before a closing tail call, otherwise before the `ret`.
Instruction* commit_point(ReturnInst* ret);

// How often the block runs per entry of its function, by the optimiser's estimates: the weight
// by which the unit-level decisions (the hand-off, the take-ins) compare costs across functions.
inline double relative_frequency(const BasicBlock* bb, BlockFrequencyInfo& bfi) {
  return double(bfi.getBlockFreq(bb).getFrequency()) /
         double(std::max<uint64_t>(bfi.getEntryFreq(), 1));
}

}  // namespace zev::metering::pass
