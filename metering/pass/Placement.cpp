// The placement of the block steps.
//
// The literal block step adds a block's (count, constant) to the thread's accumulators on entry
// to the block. What anything outside the function can see of them, though, is their value at
// a few points only: at a commit, at a call that may reach metered code or unwind, and at a
// `resume`. The optimised placement keeps exactly the literal values at those points and is free
// elsewhere:
//
//  * Within a function the charges gather in two locals (a pending delta, promoted to
//    registers). Before each such call and each `resume` the delta is added into the
//    thread-locals and reset to 0, so after a call nothing needs to be read back; a commit adds
//    it too, and then commits inline.
//  * Steps sit on edges of the control-flow graph rather than in blocks: blocks with an
//    observation point are pinned (their delta is exact); in every other block b the delta may
//    lag the literal one by a constant phi(b). An edge u->v then adds c(v) + phi(u) - phi(v).
//    Choosing phi along a maximum-weight spanning tree (weights: the edge frequencies the
//    optimiser estimated; the pinned blocks contracted into its root) makes every tree edge add
//    nothing, so the steps land on the rarely taken edges. Counts add and constants
//    exclusive-or, both linear, so one tree serves both.
//  * An innermost loop with no observation point, a single exit at its latch and a trip count
//    that scalar evolution can compute (N, the times its header runs per entry) charges the
//    blocks that run once per iteration (those dominating the latch) in its preheader:
//    N * count, and the constant when N is odd. Such a loop without a preheader gets one first.
#include <algorithm>
#include <utility>

#include "HeapAccounting.h"
#include "Placement.h"
#include "Statistics.h"
#include "llvm/Analysis/BlockFrequencyInfo.h"
#include "llvm/Analysis/BranchProbabilityInfo.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/TargetTransformInfo.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/Support/Debug.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"

#define DEBUG_TYPE "zev-metering"

namespace zev::metering::pass {

namespace {

// The most a trip count may cost to compute before a loop (in basic instructions) for the loop to
// be charged from it rather than per iteration.
constexpr unsigned kTripCountBudget = 4;

Value* simplify(Instruction* i, const SimplifyQuery& q) {
#if LLVM_VERSION_MAJOR >= 15
  return simplifyInstruction(i, q);
#else
  return SimplifyInstruction(i, q);
#endif
}

// --- Pinning -------------------------------------------------------------------------------------

// Takes the census; gives the pinned blocks: those with an observation point or an exit, both
// ends of every edge that cannot be split, and in a function with exception funclets every block
// (such a function gets the literal placement).
void pin(FunctionPlan& plan) {
  const unsigned n = plan.size();
  plan.pinned = plan.observed;
  // An edge that cannot be split (from an invoke, asm goto or indirect branch into a block
  // entered along other edges too) can carry no step of its own: its target and all the
  // target's predecessors are pinned, so that every edge into the target adds the same.
  for (unsigned v = 0; v < n; ++v) {
    SmallPtrSet<BasicBlock*, 4> preds(pred_begin(plan.blocks[v]), pred_end(plan.blocks[v]));
    if (preds.size() < 2) continue;
    bool unsplittable = plan.blocks[v]->isEHPad();
    for (BasicBlock* p : preds) {
      Instruction* t = p->getTerminator();
      if (!isa<BranchInst>(t) && !isa<SwitchInst>(t) && t->getNumSuccessors() > 1) {
        unsplittable = true;
      }
    }
    if (!unsplittable) continue;
    plan.pinned[v] = true;
    for (BasicBlock* p : preds) plan.pinned[plan.index_of[p]] = true;
  }
  if (plan.funclets) {
    plan.pinned.assign(n, true);
    ++NumFunctionsLiteral;
  }
  NumBlocksPinned += std::count(plan.pinned.begin(), plan.pinned.end(), true);
}

// --- Loop charges --------------------------------------------------------------------------------

// A loop charged from its trip count, computed before it and charged at the end of its
// preheader.
struct LoopCharge {
  BasicBlock* preheader;
  Value* trips;  // header executions per entry, i64
  Charge per_trip;
};

// The number of times the back edge of loop l is taken per entry, if scalar evolution knows it
// and it costs little to compute at `at` (before the loop); otherwise null.
const SCEV* countable(Loop* l, Instruction* at, ScalarEvolution& se, SCEVExpander& expander,
                      TargetTransformInfo& tti) {
  const SCEV* btc = se.getBackedgeTakenCount(l);
  if (isa<SCEVCouldNotCompute>(btc) || !btc->getType()->isIntegerTy() ||
      btc->getType()->getIntegerBitWidth() > 64 || !isSafeToExpandAt(btc, at, se) ||
      expander.isHighCostExpansion(btc, l, kTripCountBudget, &tti, at)) {
    return nullptr;
  }
  return btc;
}

// Before the census. The optimiser leaves many loops without a preheader: the block before the
// loop branches both into it and past it (the test that skips an empty loop), so the edge into
// the loop is critical and there is no place to charge the loop from its trip count. Such an
// innermost loop, if it could be charged so (one way in, its only exit at its latch, no call that
// observes, a trip count known and cheap), gets a preheader on its entry edge. The new block has
// no work of its own (a count of 0, so no charge) and goes to the end of the function, so that
// every other block keeps its number, and so its constant, as in the reference placement, which
// does not add it.
void add_preheaders(Function& f, FunctionAnalysisManager& fam) {
  auto& li = fam.getResult<LoopAnalysis>(f);
  if (li.empty()) return;
  auto& se = fam.getResult<ScalarEvolutionAnalysis>(f);
  auto& tti = fam.getResult<TargetIRAnalysis>(f);
  SCEVExpander expander(se, f.getParent()->getDataLayout(), "zev.trips");
  SmallVector<std::pair<Instruction*, BasicBlock*>, 4> entries;
  for (Loop* l : li.getLoopsInPreorder()) {
    BasicBlock* pred = l->getLoopPredecessor();
    BasicBlock* latch = l->getLoopLatch();
    if (!l->isInnermost() || l->getLoopPreheader() != nullptr || pred == nullptr ||
        latch == nullptr || l->getExitingBlock() != latch || l->getHeader()->isEHPad()) {
      continue;
    }
    Instruction* t = pred->getTerminator();
    if (!isa<BranchInst>(t) && !isa<SwitchInst>(t)) continue;
    bool quiet = true;
    for (BasicBlock* bb : l->blocks()) {
      for (Instruction& i : *bb) {
        auto* cb = dyn_cast<CallBase>(&i);
        quiet = quiet && (cb == nullptr || !observes(*cb));
      }
    }
    if (quiet && countable(l, t, se, expander, tti) != nullptr) {
      entries.push_back({t, l->getHeader()});
    }
  }
  if (entries.empty()) return;
  for (auto& [t, header] : entries) {
    unsigned succ = 0;
    while (t->getSuccessor(succ) != header) ++succ;
    BasicBlock* pre =
        SplitCriticalEdge(t, succ, CriticalEdgeSplittingOptions().setMergeIdenticalEdges());
    if (pre == nullptr) continue;
    pre->moveAfter(&f.back());
    ++NumPreheadersAdded;
  }
  fam.invalidate(f, PreservedAnalyses::none());
}

// Takes the pinned plan; gives the loops charged from their trip counts (see above), with the
// trip counts expanded in their preheaders, and clears the charges they take over in the plan.
std::vector<LoopCharge> charge_loops(FunctionPlan& plan, FunctionAnalysisManager& fam,
                                     const RuntimeSymbols& rt) {
  std::vector<LoopCharge> out;
  Function& f = plan.f;
  auto& li = fam.getResult<LoopAnalysis>(f);
  if (li.empty()) return out;
  auto& se = fam.getResult<ScalarEvolutionAnalysis>(f);
  auto& dt = fam.getResult<DominatorTreeAnalysis>(f);
  auto& tti = fam.getResult<TargetIRAnalysis>(f);
  SCEVExpander expander(se, f.getParent()->getDataLayout(), "zev.trips");
  for (Loop* l : li.getLoopsInPreorder()) {
    if (!l->isInnermost()) continue;
    BasicBlock* pre = l->getLoopPreheader();
    BasicBlock* latch = l->getLoopLatch();
    if (pre == nullptr || latch == nullptr || l->getExitingBlock() != latch) continue;
    bool quiet = true;
    for (BasicBlock* bb : l->blocks()) quiet = quiet && !plan.pinned[plan.index_of[bb]];
    if (!quiet) continue;
    Instruction* at = pre->getTerminator();
    const SCEV* btc = countable(l, at, se, expander, tti);
    if (btc == nullptr) continue;
    Charge per_trip;
    std::vector<unsigned> taken;
    for (BasicBlock* bb : l->blocks()) {
      if (!dt.dominates(bb, latch)) continue;
      unsigned i = plan.index_of[bb];
      per_trip.fuel += plan.charge[i].fuel;
      per_trip.sig ^= plan.charge[i].sig;
      taken.push_back(i);
    }
    if (per_trip.zero()) continue;
    Value* count = expander.expandCodeFor(btc, btc->getType(), at);
    IRBuilder<> b(at);
    Value* trips = b.CreateAdd(b.CreateZExtOrTrunc(count, rt.i64), b.getInt64(1), "zev.trips");
    for (unsigned i : taken) plan.charge[i] = {};
    out.push_back({pre, trips, per_trip});
    ++NumLoopsCharged;
    LLVM_DEBUG(dbgs() << "zev-metering: " << f.getName() << ": loop at "
                      << l->getHeader()->getName() << " charged from its trip count ("
                      << per_trip.fuel << " per trip)\n");
  }
  return out;
}

// A step at the head of a block, or immediately before an instruction.
struct Step {
  BasicBlock* head_of;  // or null
  Instruction* before;  // where head_of is null
  Charge c;
  bool swapped = false;  // the constants first (add_charge)
};

// Takes the plan after the loop charges; gives the blocks that loop on themselves (and are not
// charged from a trip count) with their charge, where the target steps them in their own block
// (CommitEmitter::steps_self_loops_in_block), and clears that charge in the plan: the tree is
// built as if they charged nothing.
std::vector<Step> take_self_loops(FunctionPlan& plan, const CommitEmitter& emitter) {
  std::vector<Step> out;
  if (!emitter.steps_self_loops_in_block()) return out;
  for (unsigned v = 0; v < plan.size(); ++v) {
    if (plan.charge[v].zero() || !is_contained(successors(plan.blocks[v]), plan.blocks[v])) {
      continue;
    }
    out.push_back({plan.blocks[v], nullptr, plan.charge[v]});
    plan.charge[v] = {};
    ++NumSelfLoopSteps;
  }
  return out;
}

// --- Spanning tree -------------------------------------------------------------------------------

struct Edge {
  unsigned u, v;
  uint64_t weight;
};

// The edges of the function (and one from the root into the entry), a maximum-weight spanning
// tree over them with the pinned blocks contracted into the root, and phi along the tree.
struct SpanningTree {
  std::vector<Edge> edges;
  std::vector<std::vector<unsigned>> incoming;  // per block, the edges into it
  std::vector<Charge> phi;                      // per block and the root

  // What the edge must add so that its target's delta lags the literal one by phi(target).
  Charge increment(const FunctionPlan& plan, const Edge& e) const {
    const Charge& c = plan.charge[e.v];
    return {c.fuel + phi[e.u].fuel - phi[e.v].fuel, c.sig ^ phi[e.u].sig ^ phi[e.v].sig};
  }
};

// Takes the plan with its remaining charges and the optimiser's estimated frequencies; gives the
// spanning tree and phi (0 at the root and the pinned blocks), so that every tree edge adds
// nothing.
SpanningTree spanning_tree(const FunctionPlan& plan, BlockFrequencyInfo& bfi,
                           BranchProbabilityInfo& bpi) {
  const unsigned n = plan.size();
  const unsigned root = plan.root();
  SpanningTree st;
  std::vector<Edge>& edges = st.edges;
  edges.push_back({root, 0, bfi.getEntryFreq()});
  for (unsigned u = 0; u < n; ++u) {
    SmallPtrSet<BasicBlock*, 4> seen;
    uint64_t freq = bfi.getBlockFreq(plan.blocks[u]).getFrequency();
    for (BasicBlock* s : successors(plan.blocks[u])) {
      if (!seen.insert(s).second) continue;
      edges.push_back(
          {u, plan.index_of.lookup(s), bpi.getEdgeProbability(plan.blocks[u], s).scale(freq)});
    }
  }
  // Kruskal's algorithm, heaviest edges first, over a union-find of the blocks whose pinned
  // blocks start in the root's set.
  std::vector<unsigned> order(edges.size());
  for (unsigned i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](unsigned a, unsigned b) { return edges[a].weight > edges[b].weight; });
  std::vector<unsigned> parent(n + 1);
  for (unsigned i = 0; i <= n; ++i) parent[i] = i < n && plan.pinned[i] ? root : i;
  auto find = [&](unsigned x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  std::vector<std::vector<unsigned>> tree(n + 1);
  for (unsigned e : order) {
    unsigned a = find(edges[e].u), b = find(edges[e].v);
    if (a == b) continue;
    if (a == root) std::swap(a, b);
    parent[a] = b;
    tree[edges[e].u].push_back(e);
    tree[edges[e].v].push_back(e);
  }

  // phi along the tree, from the root and the pinned blocks (phi 0).
  std::vector<Charge>& phi = st.phi;
  phi.assign(n + 1, {});
  std::vector<bool> seen(n + 1, false);
  std::vector<unsigned> queue;
  for (unsigned i = 0; i <= n; ++i) {
    if (i == root || plan.pinned[i]) {
      seen[i] = true;
      queue.push_back(i);
    }
  }
  for (unsigned start = 0;; ++start) {
    for (size_t next = 0; next < queue.size(); ++next) {
      unsigned y = queue[next];
      for (unsigned e : tree[y]) {
        const Edge& ed = edges[e];
        unsigned z = ed.u == y ? ed.v : ed.u;
        if (seen[z]) continue;
        seen[z] = true;
        const Charge& c = plan.charge[ed.v];
        // Along u->v: phi(v) = phi(u) + c(v).
        phi[z] = z == ed.v ? Charge{phi[y].fuel + c.fuel, phi[y].sig ^ c.sig}
                           : Charge{phi[y].fuel - c.fuel, phi[y].sig ^ c.sig};
        queue.push_back(z);
      }
    }
    // Blocks that no path from the entry reaches.
    while (start < n && seen[start]) ++start;
    if (start >= n) break;
    seen[start] = true;
    queue.assign(1, start);
  }
  st.incoming.assign(n, {});
  for (unsigned e = 0; e < edges.size(); ++e) st.incoming[edges[e].v].push_back(e);
  return st;
}

// --- Emission ------------------------------------------------------------------------------------

// An edge's increment on a block of its own.
struct Split {
  unsigned u, v;
  Charge c;
  bool swapped;
};

// Where each increment goes: at the head of a block whose incoming edges all add the same, at
// the end of a predecessor that leads nowhere else, or on a new block splitting the edge.
struct StepPlacement {
  std::vector<Step> steps;
  std::vector<Split> splits;
};

// Takes the tree; gives where its increments go (the self-loop steps last among the steps).
StepPlacement place_steps(const FunctionPlan& plan, const SpanningTree& st,
                          std::vector<Step> self_steps) {
  StepPlacement out;
  for (unsigned v = 0; v < plan.size(); ++v) {
    const std::vector<unsigned>& in = st.incoming[v];
    if (in.empty()) continue;
    Charge first = st.increment(plan, st.edges[in[0]]);
    bool uniform = true;
    for (unsigned e : in) uniform = uniform && st.increment(plan, st.edges[e]) == first;
    if (uniform) {
      if (!first.zero()) {
        out.steps.push_back({plan.blocks[v], nullptr, first});
        ++NumStepsAtHead;
      }
      continue;
    }
    // The first of two or more stepped edges into v puts its constants first (add_charge).
    unsigned stepped = 0;
    for (unsigned e : in) stepped += !st.increment(plan, st.edges[e]).zero();
    bool swapped = stepped > 1;
    for (unsigned e : in) {
      Charge c = st.increment(plan, st.edges[e]);
      if (c.zero()) continue;
      BasicBlock* u = plan.blocks[st.edges[e].u];
      bool only_v = true;
      for (BasicBlock* s : successors(u)) only_v = only_v && s == plan.blocks[v];
      if (only_v) {
        out.steps.push_back({nullptr, u->getTerminator(), c, swapped});
        ++NumStepsAtPredecessor;
      } else {
        out.splits.push_back({st.edges[e].u, v, c, swapped});
      }
      swapped = false;
    }
  }
  for (Step& s : self_steps) out.steps.push_back(s);
  return out;
}

// The pending delta: two locals of the function, promoted to registers when it is metered.
struct Pending {
  AllocaInst* fuel;
  AllocaInst* sig;
  Instruction* entry_head;  // the last of their initialisations in the entry block

  explicit Pending(Function& f, const RuntimeSymbols& rt) {
    BasicBlock& entry = f.getEntryBlock();
    IRBuilder<> ab(&entry, entry.begin());
    fuel = ab.CreateAlloca(rt.i64, nullptr, "zev.fuel");
    sig = ab.CreateAlloca(rt.i64, nullptr, "zev.sig");
    entry_head = ab.CreateStore(ab.getInt64(0), sig);
    ab.CreateStore(ab.getInt64(0), fuel)->moveBefore(entry_head);
  }

  // Where a step at the head of the block goes: past the initialisations in the entry block.
  Instruction* head(BasicBlock* bb) const {
    return bb == entry_head->getParent() ? entry_head->getNextNode()
                                         : &*bb->getFirstInsertionPt();
  }
};

// A charge added to the pending delta immediately before `at`.
//
// `swapped` puts the constant first in the addition and the exclusive-or. A block entered along
// several stepped edges gets one of them in that order and the others in the usual one:
// otherwise the control-flow clean-up of code generation (AArch64 runs one that sinks code common
// to all predecessors) would merge the steps into one addition and one exclusive-or in the
// block, of constants chosen by PHIs, which each predecessor then has to build in registers (and
// branch to the merged code) where its own step had them as immediates. With two operands that
// differ between the predecessors the merge needs two PHIs per instruction, which it does not
// take.
void add_charge(Instruction* at, Charge c, bool swapped, const Pending& p,
                const RuntimeSymbols& rt, CommitEmitter& emitter) {
  if (c.zero()) return;
  IRBuilder<> b(at);
  auto ordered = [&](Value* var, Value* constant) {
    return swapped ? std::make_pair(constant, var) : std::make_pair(var, constant);
  };
  if (c.fuel != 0) {
    auto [l, r] = ordered(b.CreateFreeze(b.CreateLoad(rt.i64, p.fuel)), b.getInt64(c.fuel));
    b.CreateStore(b.CreateAdd(l, r), p.fuel);
  }
  if (c.sig != 0) {
    auto [l, r] = ordered(b.CreateLoad(rt.i64, p.sig), emitter.signature_operand(b, c.sig));
    b.CreateStore(b.CreateXor(l, r), p.sig);
  }
}

// A loop's charge from its trip count, at the end of its preheader: trips * count, and the
// constant where the count of trips is odd.
void charge_trips(const LoopCharge& l, const Pending& p, const RuntimeSymbols& rt,
                  CommitEmitter& emitter) {
  Instruction* at = l.preheader->getTerminator();
  Value* trips = l.trips;
  IRBuilder<> b(at);
  if (l.per_trip.fuel != 0) {
    Value* amount = b.CreateMul(trips, b.getInt64(l.per_trip.fuel));
    b.CreateStore(b.CreateAdd(b.CreateLoad(rt.i64, p.fuel), amount), p.fuel);
  }
  if (l.per_trip.sig != 0) {
    Value* odd = b.CreateTrunc(trips, b.getInt1Ty());
    Value* folded = b.CreateSelect(odd, emitter.signature_operand(b, l.per_trip.sig), b.getInt64(0));
    b.CreateStore(b.CreateXor(b.CreateLoad(rt.i64, p.sig), folded), p.sig);
  }
}

// Takes the placement's decisions; gives the steps in the function's code. Each point is fixed
// before anything is added, so that steps sharing one go in the order of the decisions.
void emit_steps(const FunctionPlan& plan, const StepPlacement& placement,
                const std::vector<LoopCharge>& loops, const Pending& p, const RuntimeSymbols& rt,
                CommitEmitter& emitter) {
  std::vector<Instruction*> points;
  for (const Step& s : placement.steps) points.push_back(s.head_of ? p.head(s.head_of) : s.before);
  for (size_t i = 0; i < points.size(); ++i) {
    add_charge(points[i], placement.steps[i].c, placement.steps[i].swapped, p, rt, emitter);
  }
  for (const Split& s : placement.splits) {
    Instruction* t = plan.blocks[s.u]->getTerminator();
    unsigned succ = 0;
    while (t->getSuccessor(succ) != plan.blocks[s.v]) ++succ;
    BasicBlock* mid =
        SplitCriticalEdge(t, succ, CriticalEdgeSplittingOptions().setMergeIdenticalEdges());
    add_charge(mid->getTerminator(), s.c, s.swapped, p, rt, emitter);
    ++NumEdgesSplit;
  }
  LLVM_DEBUG(dbgs() << "zev-metering: " << plan.f.getName() << ": " << plan.size() << " blocks, "
                    << std::count(plan.pinned.begin(), plan.pinned.end(), true) << " pinned, "
                    << placement.splits.size() << " edges split, " << loops.size()
                    << " loops charged from trip counts, " << plan.exits.size() << " commits ("
                    << plan.charged.size() << " with fuel known pending)\n");
  for (const LoopCharge& l : loops) charge_trips(l, p, rt, emitter);
}

// --- Commits -------------------------------------------------------------------------------------

// The pending delta goes into the thread-locals and starts again from 0.
void flush(Instruction* before, const Pending& p, const RuntimeSymbols& rt,
           CommitEmitter& emitter, Constant* profile_fuel) {
  IRBuilder<> b(before);
  emitter.profile_add(b, p.fuel, profile_fuel);
  b.CreateStore(b.CreateAdd(b.CreateLoad(rt.i64, rt.fuel), b.CreateLoad(rt.i64, p.fuel)), rt.fuel);
  b.CreateStore(b.CreateXor(b.CreateLoad(rt.i64, rt.sig), b.CreateLoad(rt.i64, p.sig)), rt.sig);
  b.CreateStore(b.getInt64(0), p.fuel);
  b.CreateStore(b.getInt64(0), p.sig);
}

// Takes the plan's observation points, heap sites and exits; gives the write-backs of the
// pending delta before each call that observes and each `resume`, the heap accounting, and the
// inline commits.
void emit_commits(const FunctionPlan& plan, const Pending& p, const RuntimeSymbols& rt,
                  CommitEmitter& emitter, Constant* profile_fuel) {
  for (CallBase* cb : plan.observing) flush(cb, p, rt, emitter, profile_fuel);
  for (Instruction* r : plan.resumes) flush(r, p, rt, emitter, profile_fuel);
  for (const HeapSite& s : plan.heap_sites) account_heap_site(s, rt);
  for (Instruction* at : plan.exits) {
    emitter.commit(at, p.fuel, p.sig, plan.charged.contains(at), profile_fuel);
  }
}

// --- Tidy ----------------------------------------------------------------------------------------

// A flush that writes back the value read from the same thread-local earlier in its block,
// with no call or other store to it in between, changes nothing (a function that charged
// nothing on the way); drop it.
void drop_unchanged_flushes(Function& f, const RuntimeSymbols& rt) {
  std::vector<StoreInst*> dead;
  for (BasicBlock& bb : f) {
    for (Instruction& i : bb) {
      auto* st = dyn_cast<StoreInst>(&i);
      if (st == nullptr || (st->getPointerOperand() != rt.fuel && st->getPointerOperand() != rt.sig)) {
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
  NumWriteBacksSkipped += dead.size();
  for (StoreInst* st : dead) st->eraseFromParent();
}

// A function that neither returns nor calls (an endless loop) writes nothing back, and the
// promotion leaves it reads of the thread-locals and arithmetic on them, often a cycle through
// a loop's PHIs, that nothing uses; code generation would drop them. They go here, so that a
// unit whose code uses no accumulator at all does not reference them (RuntimeSymbols::
// drop_unused). Everything computed from the reads is live only if it reaches a store, a call or
// a branch.
void drop_dead_reads(Function& f, const RuntimeSymbols& rt) {
  SmallVector<Instruction*, 32> derived;
  SmallPtrSet<Instruction*, 32> in_derived;
  for (Constant* g : {rt.fuel, rt.sig}) {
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

bool is_zero(Value* v) {
  auto* c = dyn_cast<ConstantInt>(v);
  return c != nullptr && c->isZero();
}

// Additions to the profile counter of a pending fuel that the promotion found to be 0 (a call
// right after another).
void drop_empty_profile_adds(Function& f, Constant* profile_fuel) {
  if (profile_fuel == nullptr) return;
  std::vector<Instruction*> dead;
  for (Instruction& i : instructions(f)) {
    if (auto* rmw = dyn_cast<AtomicRMWInst>(&i)) {
      if (rmw->getPointerOperand() == profile_fuel && is_zero(rmw->getValOperand())) {
        dead.push_back(rmw);
      }
    } else if (auto* call = dyn_cast<CallInst>(&i); call != nullptr && call->isInlineAsm() &&
                                                    call->arg_size() == 2 &&
                                                    call->getArgOperand(0) == profile_fuel &&
                                                    is_zero(call->getArgOperand(1))) {
      dead.push_back(call);  // an exclusive loop's form; its result is unused
    }
  }
  for (Instruction* i : dead) {
    // The exclusive loop's result feeds an extractvalue that nothing uses.
    for (User* u : make_early_inc_range(i->users())) cast<Instruction>(u)->eraseFromParent();
    i->eraseFromParent();
  }
}

// Takes the metered function with its pending delta in locals; gives it promoted to registers,
// with what the placement left constant folded (a delta of 0 written back, a test of a known
// value) and the write-backs and profile additions that change nothing dropped. The function's
// own instructions are left alone.
void tidy(const FunctionPlan& plan, const Pending& p, const RuntimeSymbols& rt,
          Constant* profile_fuel) {
  Function& f = plan.f;
  DominatorTree dt(f);
  PromoteMemToReg({p.fuel, p.sig}, dt);
  const SimplifyQuery q(f.getParent()->getDataLayout());
  bool changed = true;
  while (changed) {
    changed = false;
    for (BasicBlock& bb : f) {
      for (Instruction& i : make_early_inc_range(bb)) {
        if (plan.original.contains(&i) || i.mayHaveSideEffects() || i.isTerminator() ||
            (isa<FreezeInst>(i) && !isa<Constant>(i.getOperand(0)))) {
          continue;
        }
        if (Value* v = simplify(&i, q)) {
          i.replaceAllUsesWith(v);
          i.eraseFromParent();
          changed = true;
        } else if (i.use_empty()) {
          i.eraseFromParent();
          changed = true;
        }
      }
    }
  }
  drop_unchanged_flushes(f, rt);
  drop_dead_reads(f, rt);
  drop_empty_profile_adds(f, profile_fuel);
}

}  // namespace

void meter_optimised(Function& f, FunctionAnalysisManager& fam, const RuntimeSymbols& rt,
                     CommitEmitter& emitter, Constant* profile_fuel) {
  add_preheaders(f, fam);
  FunctionPlan plan = census(f, emitter);
  pin(plan);
  std::vector<LoopCharge> loops;
  if (!plan.funclets) loops = charge_loops(plan, fam, rt);
  std::vector<Step> self_steps = take_self_loops(plan, emitter);
  SpanningTree st = spanning_tree(plan, fam.getResult<BlockFrequencyAnalysis>(f),
                                  fam.getResult<BranchProbabilityAnalysis>(f));
  StepPlacement placement = place_steps(plan, st, std::move(self_steps));
  Pending pending(f, rt);
  emit_steps(plan, placement, loops, pending, rt, emitter);
  emit_commits(plan, pending, rt, emitter, profile_fuel);
  tidy(plan, pending, rt, profile_fuel);
  fam.invalidate(f, PreservedAnalyses::none());
}

void meter_reference(Function& f, const RuntimeSymbols& rt, const CommitEmitter& emitter) {
  FunctionPlan plan = census(f, emitter);
  // Literal emission: every block's own step, through memory.
  for (unsigned i = 0; i < plan.size(); ++i) {
    const Charge& c = plan.charge[i];
    if (c.zero()) continue;
    IRBuilder<> b(&*plan.blocks[i]->getFirstInsertionPt());
    b.CreateStore(b.CreateAdd(b.CreateLoad(rt.i64, rt.fuel), b.getInt64(c.fuel)), rt.fuel);
    b.CreateStore(b.CreateXor(b.CreateLoad(rt.i64, rt.sig), b.getInt64(c.sig)), rt.sig);
  }
  // Commits: the heap accounting, and a call of __commit_tls on every normal way out.
  for (const HeapSite& s : plan.heap_sites) account_heap_site(s, rt);
  for (Instruction* at : plan.exits) IRBuilder<>(at).CreateCall(rt.commit);
}

}  // namespace zev::metering::pass
