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
//    it too, and then commits inline. (A call of a function of the unit may take the delta in two
//    more parameters instead, and one that nothing in it can see the accumulators from gives
//    its own back in its result, which the caller commits right after the call: Handoff.h.)
//  * Steps sit on edges rather than in blocks, of a graph with two nodes per block (its head and
//    its end, joined by the block's own edge, which carries the block's charge c(b)) and the
//    function's edges from ends to heads: past a block with an observation point (pinned) the
//    delta is exact; at every other node x it may lag the literal one by a constant phi(x). An
//    edge x->y carrying c then adds c + phi(x) - phi(y). Choosing phi along a maximum-weight
//    spanning tree (weights: the frequencies the optimiser estimated; the pinned ends contracted
//    into its root) makes every tree edge add nothing, so the steps land on the rarely taken
//    edges, a block's own edge being a step at its head. Counts add and constants exclusive-or,
//    both linear, so one tree serves both.
//  * A self-looping block inside a loop, whose trips move a pointer or counter that the loop's
//    header carries around, is charged from how far it moved at the loop's exits (Readout).
//  * An innermost loop with no observation point, a single exit at its latch and a trip count
//    that scalar evolution can compute (N, the times its header runs per entry) charges the
//    blocks that run once per iteration (those dominating the latch) in its preheader:
//    N * count, and the constant when N is odd. Such a loop without a preheader gets one first.
#include <algorithm>
#include <optional>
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
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/Support/Debug.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/Local.h"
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

// --- Readouts ------------------------------------------------------------------------------------

// A block that loops on itself inside a loop L, where the loop's own trip count is not known, is
// stepped on every trip. Often it advances a pointer or a 64-bit counter p by a constant s on each
// trip ({q,+,s}), starts each visit from h + j*s, h a PHI in L's header, and L's latch passes
// p + j'*s back to h (a partition's scans of a sort: first and last). Then at an exit of L,
// (V - origin) / s, with V the current one of p and h there and origin h's value on entry to L,
// is the number of trips plus j per visit plus j' per turn of L. The block's charge c is then
// taken as c * (V - origin) / s at every exit of L (the readout), c * (1 - j) on each edge into
// the block and -c * j' on L's latch edge: c per execution of the block in all, and nothing on
// its trips.
struct Readout {
  BasicBlock* block;
  PHINode* p;  // in the block
  PHINode* h;  // in L's header
  Value* origin;
  int64_t step;  // s, in the units of p (bytes for a pointer)
  int64_t j, j_latch;
  BasicBlock* header;
  BasicBlock* latch;
  SmallVector<BasicBlock*, 2> entered_from;  // the block's predecessors other than itself
  SmallVector<BasicBlock*, 8> loop_blocks;
  struct Exit {
    BasicBlock* from;  // the exit edge's source in L
    BasicBlock* at;    // where the readout goes: the exit edge's own block
    Value* current;    // p or h
  };
  SmallVector<Exit, 4> exits;
  Charge per_unit;  // the block's charge, once the plan has handed it over (take_readouts)
};

// The most trailing zero bits of a readout's step (readout_for).
constexpr unsigned kReadoutStepBits = 12;

// The constant c with a - b == c * s, if there is one.
std::optional<int64_t> multiple_of(ScalarEvolution& se, const SCEV* a, const SCEV* b, int64_t s) {
  const SCEV* d = se.getMinusSCEV(a, b);
  auto* c = dyn_cast<SCEVConstant>(d);
  if (c == nullptr || c->getAPInt().getMinSignedBits() > 64) return std::nullopt;
  int64_t v = c->getAPInt().getSExtValue();
  if (v % s != 0) return std::nullopt;
  return v / s;
}

// The inverse of an odd number modulo 2^64 (Newton's iteration doubles the correct low bits).
uint64_t inverse_mod_2_64(uint64_t odd) {
  uint64_t x = odd;  // correct to 3 bits
  for (int i = 0; i < 5; ++i) x *= 2 - odd * x;
  return x;
}

// Whether `target` can be reached from `from` within the loop's blocks without passing through
// its header (that is, in the same turn of the loop).
bool reachable_in_turn(BasicBlock* from, BasicBlock* target, const Loop& l) {
  SmallPtrSet<BasicBlock*, 16> seen;
  SmallVector<BasicBlock*, 16> work;
  for (BasicBlock* s : successors(from)) {
    if (s != from) work.push_back(s);
  }
  while (!work.empty()) {
    BasicBlock* b = work.pop_back_val();
    if (b == l.getHeader() || !l.contains(b)) continue;  // the next turn, or out of the loop
    if (b == target) return true;
    if (!seen.insert(b).second) continue;
    for (BasicBlock* s : successors(b)) work.push_back(s);
  }
  return false;
}

std::optional<Readout> readout_for(Loop& inner, ScalarEvolution& se, DominatorTree& dt) {
  BasicBlock* a = inner.getHeader();
  Loop* l = inner.getParentLoop();
  if (inner.getNumBlocks() != 1 || l == nullptr || a->isEHPad()) return std::nullopt;
  BasicBlock* header = l->getHeader();
  BasicBlock* latch = l->getLoopLatch();
  if (latch == nullptr || header->isEHPad()) return std::nullopt;
  // Nothing in L may see the accumulators, and every exit must be an edge of a branch or switch.
  for (BasicBlock* bb : l->blocks()) {
    if (bb->isEHPad()) return std::nullopt;
    Instruction* t = bb->getTerminator();
    if (!isa<BranchInst>(t) && !isa<SwitchInst>(t) && t->getNumSuccessors() > 0) {
      return std::nullopt;
    }
    for (Instruction& i : *bb) {
      if (auto* cb = dyn_cast<CallBase>(&i); cb != nullptr && observes(*cb)) return std::nullopt;
    }
  }
  // The exit edges, each once (a switch may take one several times).
  SmallVector<std::pair<BasicBlock*, BasicBlock*>, 4> exit_edges;
  for (BasicBlock* bb : l->blocks()) {
    for (BasicBlock* s : successors(bb)) {
      if (!l->contains(s) && !is_contained(exit_edges, std::make_pair(bb, s))) {
        exit_edges.push_back({bb, s});
      }
    }
  }
  if (exit_edges.empty()) return std::nullopt;
  for (PHINode& p : a->phis()) {
    Type* ty = p.getType();
    if (!ty->isPointerTy() && !ty->isIntegerTy(64)) continue;
    auto* ar = dyn_cast<SCEVAddRecExpr>(se.getSCEV(&p));
    if (ar == nullptr || ar->getLoop() != &inner || !ar->isAffine()) continue;
    auto* step = dyn_cast<SCEVConstant>(ar->getStepRecurrence(se));
    if (step == nullptr || step->getAPInt().getMinSignedBits() > 64) continue;
    const int64_t s = step->getAPInt().getSExtValue();
    // The distance is known modulo 2^64, so the count of steps modulo 2^(64 - k) for a step of
    // 2^k times an odd number: a large power of two in the step would let a loop wrap the count
    // (a step of 2^62 counts trips modulo 4) and run nearly free. Up to 2^12 (a stride of 4 KiB),
    // a loop would have to turn 2^52 times between two commits to wrap it.
    if (s == 0 || s == INT64_MIN || countTrailingZeros(uint64_t(s)) > kReadoutStepBits) continue;
    Value* q = nullptr;
    bool one_start = true;
    SmallVector<BasicBlock*, 2> entered_from;
    for (unsigned i = 0; i < p.getNumIncomingValues(); ++i) {
      if (p.getIncomingBlock(i) == a) continue;
      if (q != nullptr && q != p.getIncomingValue(i)) one_start = false;
      q = p.getIncomingValue(i);
      if (!is_contained(entered_from, p.getIncomingBlock(i))) {
        entered_from.push_back(p.getIncomingBlock(i));
      }
    }
    if (!one_start || q == nullptr) continue;
    for (PHINode& h : header->phis()) {
      if (h.getType() != ty) continue;
      Value* origin = nullptr;
      bool one_origin = true;
      for (unsigned i = 0; i < h.getNumIncomingValues(); ++i) {
        if (h.getIncomingBlock(i) == latch) continue;
        if (origin != nullptr && origin != h.getIncomingValue(i)) one_origin = false;
        origin = h.getIncomingValue(i);
      }
      if (!one_origin || origin == nullptr) continue;
      std::optional<int64_t> j = multiple_of(se, se.getSCEV(q), se.getSCEV(&h), s);
      std::optional<int64_t> jl =
          multiple_of(se, se.getSCEV(h.getIncomingValueForBlock(latch)), se.getSCEV(&p), s);
      if (!j || !jl) continue;
      Readout r{a, &p, &h, origin, s, *j, *jl, header, latch, entered_from, {}, {}, {}};
      r.loop_blocks.append(l->block_begin(), l->block_end());
      bool ok = true;
      for (auto& [x, y] : exit_edges) {
        // Past the block in this turn its p is the current value; before it, h; an exit that
        // both paths reach has neither. `at` is the exit's target until find_readouts gives the
        // edge a block of its own.
        const bool past = dt.dominates(a, x);
        if (!past && reachable_in_turn(a, x, *l)) ok = false;
        r.exits.push_back({x, y, past ? static_cast<Value*>(&p) : &h});
      }
      if (ok) return r;
    }
  }
  return std::nullopt;
}

// Before the census (after the preheaders): the loops whose self-looping block can be charged
// by readouts, each exit edge of their loop given a block of its own where the readout goes (the
// exit's target itself when the loop is its only way in), at the end of the function like the
// preheaders.
std::vector<Readout> find_readouts(Function& f, FunctionAnalysisManager& fam) {
  std::vector<Readout> out;
  auto& li = fam.getResult<LoopAnalysis>(f);
  if (li.empty()) return out;
  auto& se = fam.getResult<ScalarEvolutionAnalysis>(f);
  auto& dt = fam.getResult<DominatorTreeAnalysis>(f);
  for (Loop* inner : li.getLoopsInPreorder()) {
    if (std::optional<Readout> r = readout_for(*inner, se, dt)) out.push_back(std::move(*r));
  }
  if (out.empty()) return out;
  // Each exit edge gets a block of its own, unless its target is entered along it alone; two
  // readouts of one loop share them.
  DenseMap<std::pair<BasicBlock*, BasicBlock*>, BasicBlock*> made;
  bool changed = false;
  for (Readout& r : out) {
    for (Readout::Exit& e : r.exits) {
      BasicBlock* y = e.at;
      BasicBlock*& at = made[{e.from, y}];
      if (at == nullptr) {
        if (y->getUniquePredecessor() == e.from) {
          at = y;
        } else {
          // e.from has another successor in the loop and y another predecessor: a critical edge.
          Instruction* t = e.from->getTerminator();
          unsigned succ = 0;
          while (t->getSuccessor(succ) != y) ++succ;
          at = SplitCriticalEdge(t, succ, CriticalEdgeSplittingOptions().setMergeIdenticalEdges());
          if (at == nullptr) report_fatal_error("zev-metering: a loop's exit edge cannot be split");
          at->moveAfter(&f.back());
          changed = true;
        }
      }
      e.at = at;
    }
  }
  if (changed) fam.invalidate(f, PreservedAnalyses::none());
  return out;
}

// After the loop charges: the readouts whose block still has its charge and whose loop is free of
// pinned blocks take that charge over (per_unit), leaving its parts on the edges into the block
// and on the latch edge; the others are dropped.
void take_readouts(FunctionPlan& plan, std::vector<Readout>& readouts) {
  auto times = [](const Charge& c, int64_t k) {
    return Charge{c.fuel * uint64_t(k), (k & 1) != 0 ? c.sig : 0};
  };
  auto add_to = [&](BasicBlock* from, BasicBlock* to, const Charge& c) {
    Charge& e = plan.edge_charge[{from, to}];
    e = {e.fuel + c.fuel, e.sig ^ c.sig};
  };
  std::vector<Readout> kept;
  for (Readout& r : readouts) {
    const unsigned b = plan.index_of.lookup(r.block);
    bool quiet = true;
    for (BasicBlock* bb : r.loop_blocks) quiet = quiet && !plan.pinned[plan.index_of.lookup(bb)];
    if (plan.charge[b].zero() || !quiet) continue;
    r.per_unit = plan.charge[b];
    plan.charge[b] = {};
    for (BasicBlock* u : r.entered_from) add_to(u, r.block, times(r.per_unit, 1 - r.j));
    add_to(r.latch, r.header, times(r.per_unit, -r.j_latch));
    kept.push_back(std::move(r));
    ++NumLoopReadouts;
  }
  readouts = std::move(kept);
}

// A step at the head of a block, or immediately before an instruction.
struct Step {
  BasicBlock* head_of;  // or null
  Instruction* before;  // where head_of is null
  Charge c;
  bool swapped = false;  // the constants first (add_charge)
};

// --- Spanning tree -------------------------------------------------------------------------------

// The graph the tree spans has two nodes per block, its head and its end, joined by the block's
// own edge, which carries the block's charge; an edge of the function runs from the end of its
// source to the head of its target and carries nothing; the root stands for the world outside
// (with every pinned block, both of its nodes, contracted into it). A step can then sit on any
// edge: on a block's own edge it is a step at the block's head, executed as often as the block
// (a self-loop's block, or a block that two hot edges enter); on an edge of the function it goes
// at the end of its source, at the head of its target, or on a new block splitting the edge.
// The tree keeps the edges whose step would cost the most, so the steps land on the cheapest.
struct Edge {
  unsigned u, v;           // nodes
  unsigned __int128 cost;  // what a step on the edge would cost: frequency times instructions
  bool own;                // a block's own edge (u is its head, v its end)
  Charge charge;           // the block's, on its own edge; on an edge of the function, its own
};

struct SpanningTree {
  unsigned blocks;
  std::vector<Edge> edges;
  std::vector<std::vector<unsigned>> incoming;  // per block, the function's edges into its head
  std::vector<Charge> phi;                      // per node

  unsigned head(unsigned b) const { return b; }
  unsigned end(unsigned b) const { return blocks + 1 + b; }

  // What the edge must add so that its target's delta lags the literal one by phi(target).
  Charge increment(const Edge& e) const {
    const Charge& c = e.charge;
    return {c.fuel + phi[e.u].fuel - phi[e.v].fuel, c.sig ^ phi[e.u].sig ^ phi[e.v].sig};
  }
  // The step at the head of block b for its own executions.
  Charge own_increment(unsigned b) const { return increment(edges[own_edge(b)]); }
  unsigned own_edge(unsigned b) const { return 1 + b; }
};

// The instructions a step costs where it is executed. (A step on a split edge costs a branch
// more, in principle; but code generation often lays a split back edge out as the loop's own
// body, and the optimiser's estimates of how often a loop turns are rough, so weighing splits
// moved steps into the heads of short loops and measured no better on either target.)
constexpr unsigned kStepCost = 2;

// Takes the plan with its remaining charges (of blocks, and of the edges that readouts left one)
// and the optimiser's estimated frequencies; gives the spanning tree and phi (0 at the root and
// the ends of pinned blocks), so that every tree edge adds nothing.
SpanningTree spanning_tree(const FunctionPlan& plan, BlockFrequencyInfo& bfi,
                           BranchProbabilityInfo& bpi) {
  const unsigned n = plan.size();
  const unsigned root = plan.root();
  const unsigned nodes = 2 * n + 1;
  SpanningTree st;
  st.blocks = n;
  std::vector<Edge>& edges = st.edges;
  using Cost = unsigned __int128;
  edges.push_back({root, st.head(0), Cost(bfi.getEntryFreq()) * kStepCost, false, {}});
  for (unsigned b = 0; b < n; ++b) {
    Cost freq = bfi.getBlockFreq(plan.blocks[b]).getFrequency();
    edges.push_back({st.head(b), st.end(b), freq * kStepCost, true, plan.charge[b]});
  }
  for (unsigned u = 0; u < n; ++u) {
    BasicBlock* bu = plan.blocks[u];
    SmallPtrSet<BasicBlock*, 4> seen;
    uint64_t freq = bfi.getBlockFreq(bu).getFrequency();
    for (BasicBlock* s : successors(bu)) {
      if (!seen.insert(s).second) continue;
      Cost f = bpi.getEdgeProbability(bu, s).scale(freq);
      edges.push_back({st.end(u), st.head(plan.index_of.lookup(s)), f * kStepCost, false,
                       plan.edge_charge.lookup({bu, s})});
    }
  }
  // Kruskal's algorithm, costliest edges first, over a union-find of the nodes whose pinned
  // blocks start in the root's set. Of edges that cost the same, those of the function go into
  // the tree first, so that the step lands on a block's own edge: at the block's head, where it
  // needs no block of its own and no branch, as a step on an edge of the function may.
  std::vector<unsigned> order(edges.size());
  for (unsigned i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) {
    if (edges[a].cost != edges[b].cost) return edges[a].cost > edges[b].cost;
    return !edges[a].own && edges[b].own;
  });
  // The root and the ends of pinned blocks have phi 0: the delta is exact past a pinned block's
  // step, so at what it observes. Its head is free: its charge may be added before it, on
  // the way from the last pinned block, wherever that is cheapest. (Every edge into a block
  // with an edge that cannot be split comes from a pinned block, so they all add the same, and
  // their step goes at its head.)
  std::vector<bool> fixed(nodes, false);
  fixed[root] = true;
  for (unsigned b = 0; b < n; ++b) fixed[st.end(b)] = plan.pinned[b];
  std::vector<unsigned> parent(nodes);
  for (unsigned i = 0; i < nodes; ++i) parent[i] = fixed[i] ? root : i;
  auto find = [&](unsigned x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  std::vector<std::vector<unsigned>> tree(nodes);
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
  phi.assign(nodes, {});
  std::vector<bool> seen(nodes, false);
  std::vector<unsigned> queue;
  for (unsigned i = 0; i < nodes; ++i) {
    if (fixed[i]) {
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
        const Charge& c = ed.charge;
        // Along u->v: phi(v) = phi(u) + c.
        phi[z] = z == ed.v ? Charge{phi[y].fuel + c.fuel, phi[y].sig ^ c.sig}
                           : Charge{phi[y].fuel - c.fuel, phi[y].sig ^ c.sig};
        queue.push_back(z);
      }
    }
    // Blocks that no path from the entry reaches.
    while (start < nodes && seen[start]) ++start;
    if (start >= nodes) break;
    seen[start] = true;
    queue.assign(1, start);
  }
  st.incoming.assign(n, {});
  for (unsigned e = 0; e < edges.size(); ++e) {
    if (!edges[e].own) st.incoming[edges[e].v].push_back(e);
  }
  return st;
}

// --- Emission ------------------------------------------------------------------------------------

// An edge's increment on a block of its own.
struct Split {
  unsigned u, v;
  Charge c;
  bool swapped;
};

// Where each increment goes: at the head of a block (its own edge's, and those of its incoming
// edges when they all add the same), at the end of a predecessor that leads nowhere else, or on
// a new block splitting the edge.
struct StepPlacement {
  std::vector<Step> steps;
  std::vector<Split> splits;
};

// Takes the tree; gives where its increments go.
StepPlacement place_steps(const FunctionPlan& plan, const SpanningTree& st) {
  StepPlacement out;
  for (unsigned v = 0; v < plan.size(); ++v) {
    const std::vector<unsigned>& in = st.incoming[v];
    Charge own = st.own_increment(v);
    if (!own.zero()) {
      ++NumOwnSteps;
      if (is_contained(successors(plan.blocks[v]), plan.blocks[v])) ++NumSelfLoopSteps;
    }
    Charge first = in.empty() ? Charge{} : st.increment(st.edges[in[0]]);
    bool uniform = true;
    for (unsigned e : in) uniform = uniform && st.increment(st.edges[e]) == first;
    if (uniform) {
      Charge c{own.fuel + first.fuel, own.sig ^ first.sig};
      if (!c.zero()) {
        out.steps.push_back({plan.blocks[v], nullptr, c});
        ++NumStepsAtHead;
      }
      continue;
    }
    // Either the block's own step at its head and the steps of the edges that add something, or
    // the own step added into every edge's (the edges that then add nothing take none): the
    // cheaper of the two. The first fits a block entered mostly along edges that add nothing.
    auto cost_of = [&](const std::vector<Charge>& adds, bool head) {
      unsigned __int128 c = head ? st.edges[st.own_edge(v)].cost : 0;
      for (size_t i = 0; i < in.size(); ++i) c += adds[i].zero() ? 0 : st.edges[in[i]].cost;
      return c;
    };
    std::vector<Charge> apart, merged;
    for (unsigned e : in) {
      Charge x = st.increment(st.edges[e]);
      apart.push_back(x);
      merged.push_back({x.fuel + own.fuel, x.sig ^ own.sig});
    }
    const bool head = !own.zero() && cost_of(apart, true) < cost_of(merged, false);
    const std::vector<Charge>& adds = head ? apart : merged;
    if (head) {
      out.steps.push_back({plan.blocks[v], nullptr, own});
      ++NumStepsAtHead;
    }
    // The first of two or more stepped edges into v puts its constants first (add_charge).
    unsigned stepped = 0;
    for (const Charge& c : adds) stepped += !c.zero();
    bool swapped = stepped > 1;
    for (size_t i = 0; i < in.size(); ++i) {
      const Charge& c = adds[i];
      if (c.zero()) continue;
      const unsigned from = st.edges[in[i]].u - plan.size() - 1;
      BasicBlock* u = plan.blocks[from];
      bool only_v = true;
      for (BasicBlock* s : successors(u)) only_v = only_v && s == plan.blocks[v];
      if (only_v) {
        out.steps.push_back({nullptr, u->getTerminator(), c, swapped});
        ++NumStepsAtPredecessor;
      } else {
        out.splits.push_back({from, v, c, swapped});
      }
      swapped = false;
    }
  }
  return out;
}

// The pending delta: two locals of the function, promoted to registers when it is metered. They
// start from 0, or from what the caller handed over (Handoff.h). In the profile form such a
// function keeps a third, the part of its pending fuel that is the caller's (profile_add).
struct Pending {
  AllocaInst* fuel;
  AllocaInst* sig;
  AllocaInst* profile_base = nullptr;
  Instruction* entry_head;  // the last of their initialisations in the entry block
  // The write-backs' stores where the thread-locals were 0: dropped in tidy where they store 0.
  std::vector<StoreInst*> clear_stores;

  // `take_in`: the function takes the thread-locals into its pending delta on entry;
  // `takes_in`: it does so anywhere (ClearThreadLocals.h).
  // `negated`: the pending fuel is kept negated (CommitEmitter::negated_fuel).
  bool negated;

  Pending(const FunctionPlan& plan, const RuntimeSymbols& rt, bool profiled, bool take_in,
          bool takes_in, bool negated_fuel)
      : negated(negated_fuel) {
    BasicBlock& entry = plan.f.getEntryBlock();
    IRBuilder<> ab(&entry, entry.begin());
    fuel = ab.CreateAlloca(rt.i64, nullptr, "zev.fuel");
    sig = ab.CreateAlloca(rt.i64, nullptr, "zev.sig");
    // Frozen once, as the steps freeze the pending fuel they add to (add_charge), so that the
    // profile's difference from it folds.
    Value* fuel_in = plan.fuel_in ? ab.CreateFreeze(plan.fuel_in) : ab.getInt64(0);
    Value* sig_in = plan.sig_in ? plan.sig_in : ab.getInt64(0);
    // In the profile form, what the function receives or takes in is not its own: its callers
    // (or the functions that ran before) counted it.
    if (profiled && (plan.fuel_in != nullptr || takes_in)) {
      profile_base = ab.CreateAlloca(rt.i64, nullptr, "zev.fuel.base");
      ab.CreateStore(fuel_in, profile_base);
    }
    entry_head = ab.CreateStore(sig_in, sig);
    ab.CreateStore(fuel_in, fuel)->moveBefore(entry_head);
    if (take_in) {
      IRBuilder<> tb(entry_head->getNextNode());
      take_in_here(tb, rt);
    }
  }

  // The thread-locals into the pending delta, and set to 0: the sum of the two, which is what
  // anything outside the function can see, stays as it was.
  void take_in_here(IRBuilder<>& b, const RuntimeSymbols& rt) {
    Value* tls_fuel = b.CreateLoad(rt.i64, rt.fuel);
    Value* tls_sig = b.CreateLoad(rt.i64, rt.sig);
    b.CreateStore(b.getInt64(0), rt.fuel);
    b.CreateStore(b.getInt64(0), rt.sig);
    auto plus = [&](Value* pending) {
      return negated ? b.CreateSub(pending, tls_fuel) : b.CreateAdd(pending, tls_fuel);
    };
    b.CreateStore(plus(b.CreateLoad(rt.i64, fuel)), fuel);
    b.CreateStore(b.CreateXor(b.CreateLoad(rt.i64, sig), tls_sig), sig);
    if (profile_base != nullptr) {
      b.CreateStore(plus(b.CreateLoad(rt.i64, profile_base)), profile_base);
    }
    ++NumTakeIns;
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
                const RuntimeSymbols& rt, CommitEmitter& emitter, bool across_calls = false) {
  if (c.zero()) return;
  IRBuilder<> b(at);
  auto ordered = [&](Value* var, Value* constant) {
    return swapped ? std::make_pair(constant, var) : std::make_pair(var, constant);
  };
  if (c.fuel != 0) {
    auto [l, r] = ordered(b.CreateFreeze(b.CreateLoad(rt.i64, p.fuel)),
                          b.getInt64(emitter.as_pending(c.fuel)));
    b.CreateStore(b.CreateAdd(l, r), p.fuel);
  }
  if (c.sig != 0) {
    auto [l, r] =
        ordered(b.CreateLoad(rt.i64, p.sig), emitter.signature_operand(b, c.sig, across_calls));
    b.CreateStore(b.CreateXor(l, r), p.sig);
  }
}

// `times` (an i64 known only at run time) times a charge, added to the pending delta: times *
// count to the fuel, and the constant where `times` is odd.
void add_times(IRBuilder<>& b, Value* times, const Charge& c, const Pending& p,
               const RuntimeSymbols& rt, CommitEmitter& emitter) {
  if (c.fuel != 0) {
    Value* fuel = b.CreateLoad(rt.i64, p.fuel);
    b.CreateStore(b.CreateAdd(fuel, b.CreateMul(times, b.getInt64(emitter.as_pending(c.fuel)))),
                  p.fuel);
  }
  if (c.sig != 0) {
    Value* odd = b.CreateTrunc(times, b.getInt1Ty());
    Value* folded = b.CreateSelect(odd, emitter.signature_operand(b, c.sig), b.getInt64(0));
    b.CreateStore(b.CreateXor(b.CreateLoad(rt.i64, p.sig), folded), p.sig);
  }
}

// A loop's charge from its trip count, at the end of its preheader: trips * count, and the
// constant where the count of trips is odd.
void charge_trips(const LoopCharge& l, const Pending& p, const RuntimeSymbols& rt,
                  CommitEmitter& emitter) {
  IRBuilder<> b(l.preheader->getTerminator());
  add_times(b, l.trips, l.per_trip, p, rt, emitter);
}

// The blocks of loops whose calls may see the accumulators (a pinned block inside), where a
// step's constant must outlive those calls (CommitEmitter::signature_operand). None in a function
// that calls itself: each level of the recursion would save and restore the register that holds
// the constant on its way in and out, which costs more than building the constant again.
SmallPtrSet<BasicBlock*, 16> blocks_across_calls(const FunctionPlan& plan,
                                                 FunctionAnalysisManager& fam) {
  SmallPtrSet<BasicBlock*, 16> out;
  if (any_of(plan.observing, [&](CallBase* cb) { return cb->getCalledFunction() == &plan.f; })) {
    return out;
  }
  for (Loop* l : fam.getResult<LoopAnalysis>(plan.f).getLoopsInPreorder()) {
    if (any_of(l->blocks(),
               [&](BasicBlock* bb) { return plan.pinned[plan.index_of.lookup(bb)]; })) {
      out.insert(l->block_begin(), l->block_end());
    }
  }
  return out;
}

// Takes the placement's decisions; gives the steps in the function's code. Each point is fixed
// before anything is added, so that steps sharing one go in the order of the decisions.
void emit_steps(const FunctionPlan& plan, const StepPlacement& placement,
                const std::vector<LoopCharge>& loops, const Pending& p, const RuntimeSymbols& rt,
                CommitEmitter& emitter, const SmallPtrSetImpl<BasicBlock*>& across_calls) {
  std::vector<Instruction*> points;
  for (const Step& s : placement.steps) points.push_back(s.head_of ? p.head(s.head_of) : s.before);
  for (size_t i = 0; i < points.size(); ++i) {
    add_charge(points[i], placement.steps[i].c, placement.steps[i].swapped, p, rt, emitter,
               across_calls.contains(points[i]->getParent()));
  }
  for (const Split& s : placement.splits) {
    Instruction* t = plan.blocks[s.u]->getTerminator();
    unsigned succ = 0;
    while (t->getSuccessor(succ) != plan.blocks[s.v]) ++succ;
    BasicBlock* mid =
        SplitCriticalEdge(t, succ, CriticalEdgeSplittingOptions().setMergeIdenticalEdges());
    add_charge(mid->getTerminator(), s.c, s.swapped, p, rt, emitter,
               across_calls.contains(plan.blocks[s.u]) && across_calls.contains(plan.blocks[s.v]));
    ++NumEdgesSplit;
  }
  LLVM_DEBUG(dbgs() << "zev-metering: " << plan.f.getName() << ": " << plan.size() << " blocks, "
                    << std::count(plan.pinned.begin(), plan.pinned.end(), true) << " pinned, "
                    << placement.splits.size() << " edges split, " << loops.size()
                    << " loops charged from trip counts, " << plan.exits.size() << " commits ("
                    << plan.charged.size() << " with fuel known pending)\n");
  for (const LoopCharge& l : loops) charge_trips(l, p, rt, emitter);
}

// The readouts, at the exits of their loops: per_unit times (V - origin) / s.
void emit_readouts(const std::vector<Readout>& readouts, const Pending& p, const RuntimeSymbols& rt,
                   CommitEmitter& emitter) {
  for (const Readout& r : readouts) {
    // (V - origin) / s, exact: s = 2^k * odd, so a shift by k and a multiplication by the odd
    // part's inverse modulo 2^64 (which code generation folds into the charge's).
    const uint64_t s = uint64_t(r.step);
    const unsigned shift = countTrailingZeros(s);
    const uint64_t inverse = inverse_mod_2_64(uint64_t(r.step >> shift));
    for (const Readout::Exit& e : r.exits) {
      IRBuilder<> b(&*e.at->getFirstInsertionPt());
      auto as_int = [&](Value* v) {
        return v->getType()->isPointerTy() ? b.CreatePtrToInt(v, rt.i64) : v;
      };
      Value* units = b.CreateSub(as_int(e.current), as_int(r.origin));
      if (shift != 0) units = b.CreateAShr(units, shift);
      if (inverse != 1) units = b.CreateMul(units, b.getInt64(inverse));
      add_times(b, units, r.per_unit, p, rt, emitter);
    }
  }
}

// --- Commits -------------------------------------------------------------------------------------

// The pending delta goes into the thread-locals and starts again from 0. `clear`: they hold 0
// there, so the delta is stored as it is.
void flush(Instruction* before, Pending& p, const RuntimeSymbols& rt, CommitEmitter& emitter,
           Constant* profile_fuel, bool clear) {
  IRBuilder<> b(before);
  emitter.profile_add(b, p.fuel, p.profile_base, profile_fuel);
  if (clear) {
    p.clear_stores.push_back(
        b.CreateStore(emitter.positive_fuel(b, b.CreateLoad(rt.i64, p.fuel)), rt.fuel));
    p.clear_stores.push_back(b.CreateStore(b.CreateLoad(rt.i64, p.sig), rt.sig));
    ++NumWriteBacksClear;
  } else {
    b.CreateStore(b.CreateAdd(b.CreateLoad(rt.i64, rt.fuel),
                              emitter.positive_fuel(b, b.CreateLoad(rt.i64, p.fuel))),
                  rt.fuel);
    b.CreateStore(b.CreateXor(b.CreateLoad(rt.i64, rt.sig), b.CreateLoad(rt.i64, p.sig)), rt.sig);
  }
  b.CreateStore(b.getInt64(0), p.fuel);
  b.CreateStore(b.getInt64(0), p.sig);
}

// In place of the write-back before a call of a function that takes its caller's pending delta
// (Handoff.h): the delta goes into the call's last two arguments and starts again from 0. The
// profile counts it as the caller's, here, as a write-back would.
void pass_on(CallBase* cb, const Pending& p, const RuntimeSymbols& rt, CommitEmitter& emitter,
             Constant* profile_fuel) {
  IRBuilder<> b(cb);
  emitter.profile_add(b, p.fuel, p.profile_base, profile_fuel);
  const unsigned n = cb->arg_size();
  cb->setArgOperand(n - 2, b.CreateLoad(rt.i64, p.fuel));
  cb->setArgOperand(n - 1, b.CreateLoad(rt.i64, p.sig));
  b.CreateStore(b.getInt64(0), p.fuel);
  b.CreateStore(b.getInt64(0), p.sig);
  ++NumCallsPassingPending;
}

// After a call of a function that gives its pending delta back (Handoff.h): the delta it gave
// back is added to the caller's, which is exact at the call, and committed, the point at which
// the callee would have committed; then the caller's starts again from 0. `clear`: the
// thread-locals were 0 at the call, and the callee leaves them alone. The profile counts the
// caller's part before the call, as a write-back would; the callee counted its own.
void take_back(CallBase* cb, const Handoff::GivesBack& gb, const Pending& p,
               const RuntimeSymbols& rt, CommitEmitter& emitter, Constant* profile_fuel,
               bool clear) {
  IRBuilder<> pb(cb);
  emitter.profile_add(pb, p.fuel, p.profile_base, profile_fuel);
  Instruction* next = cb->getNextNode();
  IRBuilder<> b(next);
  Value* fuel = gb.constant ? b.getInt64(gb.constant->fuel) : b.CreateExtractValue(cb, gb.field);
  Value* sig = !gb.constant             ? b.CreateExtractValue(cb, gb.field + 1)
               : gb.constant->sig == 0 ? b.getInt64(0)
                                       : emitter.signature_operand(b, gb.constant->sig);
  b.CreateStore(b.CreateAdd(b.CreateLoad(rt.i64, p.fuel), fuel), p.fuel);
  b.CreateStore(b.CreateXor(b.CreateLoad(rt.i64, p.sig), sig), p.sig);
  const bool positive =
      gb.charged || (gb.constant && int64_t(emitter.as_pending(gb.constant->fuel)) > 0);
  emitter.commit(next, p.fuel, p.sig, positive, clear, nullptr, nullptr);
  IRBuilder<> zb(next);
  zb.CreateStore(zb.getInt64(0), p.fuel);
  zb.CreateStore(zb.getInt64(0), p.sig);
}

// In place of the commit at a `ret` of a function that gives its pending delta back: the delta
// into the result's two fields (its own fuel into its profile counter first).
void give_back(Instruction* at, unsigned field, const Pending& p, const RuntimeSymbols& rt,
               CommitEmitter& emitter, Constant* profile_fuel) {
  auto* ret = dyn_cast<ReturnInst>(at);
  if (ret == nullptr) report_fatal_error("zev-metering: a hand-back's exit is not a return");
  IRBuilder<> b(ret);
  emitter.profile_add(b, p.fuel, p.profile_base, profile_fuel);
  Value* v = b.CreateInsertValue(ret->getReturnValue(), b.CreateLoad(rt.i64, p.fuel), field);
  ret->setOperand(0, b.CreateInsertValue(v, b.CreateLoad(rt.i64, p.sig), field + 1));
}

// A field of a returned aggregate, as built by `insertvalue`s or folded into a constant.
Value* field_of(Value* agg, unsigned index) {
  while (auto* iv = dyn_cast<InsertValueInst>(agg)) {
    if (iv->getIndices()[0] == index) return iv->getInsertedValueOperand();
    agg = iv->getAggregateOperand();
  }
  if (auto* c = dyn_cast<Constant>(agg)) return c->getAggregateElement(index);
  return nullptr;
}

// A value that is a constant, or a load of one of the pass's constant globals (the form in which
// the emitter may give signature constants, CommitEmitter::signature_operand).
ConstantInt* known_constant(Value* v) {
  if (auto* ld = dyn_cast_or_null<LoadInst>(v)) {
    auto* g = dyn_cast<GlobalVariable>(ld->getPointerOperand());
    if (g == nullptr || !g->isConstant() || !g->hasInitializer() ||
        !g->getName().startswith("zev.sig")) {
      return nullptr;
    }
    v = g->getInitializer();
  }
  return dyn_cast_or_null<ConstantInt>(v);
}

// Once a function that gives back is metered: whether every return gives back fuel, and the
// delta where every return gives back the same constant. Then the callers add the constant
// themselves, and the returns leave the two fields unset.
void record_given_back(const FunctionPlan& plan, Handoff::GivesBack& gb,
                       DenseSet<const Instruction*>& added) {
  gb.charged = plan.charged.size() == plan.exits.size();
  std::optional<Charge> same;
  std::vector<ReturnInst*> rets;
  for (BasicBlock& bb : plan.f) {
    auto* ret = dyn_cast<ReturnInst>(bb.getTerminator());
    if (ret == nullptr) continue;
    rets.push_back(ret);
    auto* f = known_constant(field_of(ret->getReturnValue(), gb.field));
    auto* s = known_constant(field_of(ret->getReturnValue(), gb.field + 1));
    if (f == nullptr || s == nullptr) return;
    Charge c{f->getZExtValue(), s->getZExtValue()};
    if (same && !(*same == c)) return;
    same = c;
  }
  if (!same) return;
  gb.constant = same;
  for (ReturnInst* ret : rets) {
    Value* v = ret->getReturnValue();
    Value* bare = UndefValue::get(v->getType());
    if (gb.field != 0) {
      bare = InsertValueInst::Create(bare, field_of(v, 0), 0, "", ret);
    }
    ret->setOperand(0, bare);
    // The chain that built the old result, now unused (the first link is among what the
    // hand-back added, which must not name an instruction that is gone).
    while (auto* iv = dyn_cast<InsertValueInst>(v)) {
      if (!iv->use_empty()) break;
      v = iv->getAggregateOperand();
      added.erase(iv);
      iv->eraseFromParent();
    }
  }
}

// Takes the plan's observation points, heap sites and exits; gives the write-backs of the
// pending delta before each call that observes (or its hand-off to the callee) and each
// `resume`, the heap accounting, and the inline commits (or, after a call of a function that
// gives back, the commit of what it gave back; at the returns of such a function, the delta
// given back).
void emit_commits(const FunctionPlan& plan, Pending& p, const RuntimeSymbols& rt,
                  CommitEmitter& emitter, Constant* profile_fuel, const ClearThreadLocals& clear,
                  const Handoff& handoff) {
  // The take-ins after calls and landing pads first, so that the write-back of a following call
  // goes after them.
  if (auto after = clear.take_in_after.find(&plan.f); after != clear.take_in_after.end()) {
    for (Instruction* i : after->second) {
      Instruction* at = i->getNextNode();
      if (auto* ii = dyn_cast<InvokeInst>(i)) at = &*ii->getNormalDest()->getFirstInsertionPt();
      IRBuilder<> b(at);
      p.take_in_here(b, rt);
    }
  }
  for (CallBase* cb : plan.observing) {
    if (plan.passing.contains(cb)) {
      pass_on(cb, p, rt, emitter, profile_fuel);
    } else if (const Handoff::GivesBack* gb = handoff.giving_back(*cb)) {
      take_back(cb, *gb, p, rt, emitter, profile_fuel, clear.points.contains(cb));
      ++NumCallsTakingBack;
    } else {
      flush(cb, p, rt, emitter, profile_fuel, clear.points.contains(cb));
    }
  }
  for (Instruction* r : plan.resumes) {
    flush(r, p, rt, emitter, profile_fuel, clear.points.contains(r));
  }
  for (const HeapSite& s : plan.heap_sites) account_heap_site(s, rt);
  auto gives = handoff.gives_back.find(&plan.f);
  for (Instruction* at : plan.exits) {
    if (gives != handoff.gives_back.end()) {
      give_back(at, gives->second.field, p, rt, emitter, profile_fuel);
      continue;
    }
    emitter.commit(at, p.fuel, p.sig, plan.charged.contains(at), clear.points.contains(at),
                   profile_fuel, p.profile_base);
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
      if (st == nullptr ||
          (st->getPointerOperand() != rt.fuel && st->getPointerOperand() != rt.sig)) {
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

// The commit's tests that the promotion decided (a commit with nothing pending, as after a call
// whose callee gave its delta back and which was committed there): the branch goes straight to
// where it leads, and the commit's blocks that nothing reaches then go. The function's own blocks
// and branches are left alone.
void drop_decided_tests(const FunctionPlan& plan) {
  SmallVector<BasicBlock*, 8> maybe_dead;
  for (BasicBlock& bb : plan.f) {
    auto* br = dyn_cast<BranchInst>(bb.getTerminator());
    if (br == nullptr || plan.original.contains(br) || !br->isConditional() ||
        !isa<ConstantInt>(br->getCondition())) {
      continue;
    }
    for (BasicBlock* s : successors(&bb)) maybe_dead.push_back(s);
    ConstantFoldTerminator(&bb);
  }
  auto ours = [&](BasicBlock* bb) {
    return none_of(*bb, [&](Instruction& i) { return plan.original.contains(&i); });
  };
  // A block may be listed more than once (from several folded tests, or as the successor of
  // several deleted blocks); once deleted it is not looked at again.
  SmallPtrSet<BasicBlock*, 8> deleted;
  while (!maybe_dead.empty()) {
    BasicBlock* bb = maybe_dead.pop_back_val();
    if (deleted.contains(bb) || bb == &plan.f.getEntryBlock() || !pred_empty(bb) || !ours(bb)) {
      continue;
    }
    for (BasicBlock* s : successors(bb)) maybe_dead.push_back(s);
    DeleteDeadBlock(bb);
    deleted.insert(bb);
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
  SmallVector<AllocaInst*, 3> locals = {p.fuel, p.sig};
  if (p.profile_base != nullptr) locals.push_back(p.profile_base);
  PromoteMemToReg(locals, dt);
  const SimplifyQuery q(f.getParent()->getDataLayout());
  bool changed = true;
  while (changed) {
    changed = false;
    for (BasicBlock& bb : f) {
      for (Instruction& i : make_early_inc_range(bb)) {
        if (plan.original.contains(&i) || i.mayHaveSideEffects() || i.isTerminator() ||
            (isa<FreezeInst>(i) && !isa<Constant>(i.getOperand(0)) &&
             !isa<FreezeInst>(i.getOperand(0)))) {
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
  drop_decided_tests(plan);
  drop_unchanged_flushes(f, rt);
  // A write-back of nothing where the thread-locals hold 0 changes nothing either.
  for (StoreInst* st : p.clear_stores) {
    if (auto* c = dyn_cast<ConstantInt>(st->getValueOperand()); c != nullptr && c->isZero()) {
      st->eraseFromParent();
      ++NumWriteBacksSkipped;
    }
  }
  drop_dead_reads(f, rt);
  drop_empty_profile_adds(f, profile_fuel);
}

}  // namespace

void meter_optimised(Function& f, FunctionAnalysisManager& fam, const RuntimeSymbols& rt,
                     CommitEmitter& emitter, Constant* profile_fuel, Handoff& handoff,
                     const ClearThreadLocals& clear) {
  add_preheaders(f, fam);
  std::vector<Readout> readouts = find_readouts(f, fam);
  FunctionPlan plan = census(f, emitter, &handoff);
  pin(plan);
  std::vector<LoopCharge> loops;
  if (!plan.funclets) loops = charge_loops(plan, fam, rt);
  if (plan.funclets) readouts.clear();
  take_readouts(plan, readouts);
  SpanningTree st = spanning_tree(plan, fam.getResult<BlockFrequencyAnalysis>(f),
                                  fam.getResult<BranchProbabilityAnalysis>(f));
  StepPlacement placement = place_steps(plan, st);
  const bool takes_in = clear.take_in.contains(&f) || clear.take_in_after.count(&f) != 0;
  Pending pending(plan, rt, profile_fuel != nullptr, clear.take_in.contains(&f), takes_in,
                  emitter.negated_fuel());
  emit_steps(plan, placement, loops, pending, rt, emitter, blocks_across_calls(plan, fam));
  emit_readouts(readouts, pending, rt, emitter);
  emit_commits(plan, pending, rt, emitter, profile_fuel, clear, handoff);
  tidy(plan, pending, rt, profile_fuel);
  if (auto gives = handoff.gives_back.find(&f); gives != handoff.gives_back.end()) {
    record_given_back(plan, gives->second, handoff.added);
  }
  fam.invalidate(f, PreservedAnalyses::none());
}

namespace {

// The blocks whose step nothing can ever see: every way on from the step runs into `unreachable`
// without passing an observation point or anything that might not go on to its successor, so
// the program reaches undefined behaviour before anything could look at the accumulators. The
// optimised placement writes nothing back there. Code generation deletes such code as dead
// (AArch64's runs the CFG simplification once more), and a unit whose only use of the
// accumulators it was would name them in its object as an undefined symbol without their
// thread-local type, which the linker refuses beside a unit that does reach them.
std::vector<bool> unobservable_steps(const FunctionPlan& plan) {
  const unsigned n = plan.size();
  std::vector<bool> dead(n, false);
  // For a block that can only go on into its successors: how many of its edges still lead to a
  // block not yet known to run into `unreachable` so.
  std::vector<unsigned> open(n, 0);
  SmallVector<unsigned, 8> work;
  for (unsigned i = 0; i < n; ++i) {
    BasicBlock* bb = plan.blocks[i];
    Instruction* term = bb->getTerminator();
    if (plan.observed[i] || bb->getFirstInsertionPt() == bb->end() ||
        !std::all_of(bb->getFirstInsertionPt(), term->getIterator(), [](const Instruction& inst) {
          return isGuaranteedToTransferExecutionToSuccessor(&inst);
        })) {
      continue;
    }
    if (isa<UnreachableInst>(term)) {
      dead[i] = true;
      work.push_back(i);
    } else if (term->getNumSuccessors() > 0 && isGuaranteedToTransferExecutionToSuccessor(term)) {
      open[i] = term->getNumSuccessors();
    }
  }
  // A predecessor is listed once per edge, as its terminator lists the successor.
  while (!work.empty()) {
    BasicBlock* bb = plan.blocks[work.pop_back_val()];
    for (BasicBlock* p : predecessors(bb)) {
      const unsigned j = plan.index_of.lookup(p);
      if (open[j] > 0 && --open[j] == 0) {
        dead[j] = true;
        work.push_back(j);
      }
    }
  }
  return dead;
}

}  // namespace

void meter_reference(Function& f, const RuntimeSymbols& rt, const CommitEmitter& emitter) {
  FunctionPlan plan = census(f, emitter);
  const std::vector<bool> unseen = unobservable_steps(plan);
  // Literal emission: every block's own step, through memory, but for a step nothing can see.
  for (unsigned i = 0; i < plan.size(); ++i) {
    const Charge& c = plan.charge[i];
    if (c.zero() || unseen[i]) continue;
    IRBuilder<> b(&*plan.blocks[i]->getFirstInsertionPt());
    b.CreateStore(b.CreateAdd(b.CreateLoad(rt.i64, rt.fuel), b.getInt64(c.fuel)), rt.fuel);
    b.CreateStore(b.CreateXor(b.CreateLoad(rt.i64, rt.sig), b.getInt64(c.sig)), rt.sig);
  }
  // Commits: the heap accounting, and a call of __commit_tls on every normal way out.
  for (const HeapSite& s : plan.heap_sites) account_heap_site(s, rt);
  for (Instruction* at : plan.exits) IRBuilder<>(at).CreateCall(rt.commit);
}

}  // namespace zev::metering::pass
