// Heap accounting, inline at each allocation, resize and release site of metered code,
// immediately before the call: relaxed atomic adds for the current and total counters and an
// atomic maximum for the peak, fed the current usage before the request. A request for 0 bytes,
// one whose size is not representable, and the release of a null block move nothing.
#include "HeapAccounting.h"
#include "Statistics.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"

namespace zev::metering::pass {

namespace {

constexpr uint64_t kInt64Max = 0x7fffffffffffffffULL;

// Emits `if (cond) { body }` immediately before `at` and gives a builder inside the body.
IRBuilder<> guarded(Instruction* at, Value* cond) {
  Instruction* then = SplitBlockAndInsertIfThen(cond, at, false);
  return IRBuilder<>(then);
}

Value* relaxed(IRBuilder<>& b, AtomicRMWInst::BinOp op, GlobalVariable* counter, Value* v) {
  return b.CreateAtomicRMW(op, counter, v, MaybeAlign(8), AtomicOrdering::Monotonic);
}

}  // namespace

void account_heap_site(const HeapSite& s, const RuntimeSymbols& rt) {
  ++NumHeapSites;
  CallBase* call = s.call;
  IRBuilder<> b(call);
  auto as_i64 = [&](Value* v) { return b.CreateZExtOrTrunc(v, rt.i64); };
  switch (s.op) {
    case HeapOp::Alloc: {
      // Sizes 1 ..= INT64_MAX count; 0 and unrepresentable requests move nothing.
      Value* size = as_i64(call->getArgOperand(0));
      Value* ok = b.CreateICmpULT(b.CreateSub(size, b.getInt64(1)), b.getInt64(kInt64Max));
      IRBuilder<> g = guarded(call, ok);
      Value* old = relaxed(g, AtomicRMWInst::Add, rt.curr, size);
      relaxed(g, AtomicRMWInst::Add, rt.total, size);
      relaxed(g, AtomicRMWInst::Max, rt.max, old);
      break;
    }
    case HeapOp::Resize: {
      Value* old_size = as_i64(call->getArgOperand(1));
      Value* new_size = as_i64(call->getArgOperand(3));
      Value* ok = b.CreateICmpULE(new_size, b.getInt64(kInt64Max));
      IRBuilder<> g = guarded(call, ok);
      Value* d = g.CreateSub(new_size, old_size);
      Value* old = relaxed(g, AtomicRMWInst::Add, rt.curr, d);
      Value* grow = g.CreateSelect(g.CreateICmpSGT(d, g.getInt64(0)), d, g.getInt64(0));
      relaxed(g, AtomicRMWInst::Add, rt.total, grow);
      // A shrink to 0 bytes is a release: it raises no peak.
      IRBuilder<> p = guarded(g.GetInsertBlock()->getTerminator(),
                              g.CreateICmpNE(new_size, g.getInt64(0)));
      relaxed(p, AtomicRMWInst::Max, rt.max, old);
      break;
    }
    case HeapOp::SizedRelease: {
      Value* ptr = call->getArgOperand(0);
      Value* size = as_i64(call->getArgOperand(1));
      Value* ok = b.CreateAnd(b.CreateICmpNE(size, b.getInt64(0)), b.CreateIsNotNull(ptr));
      IRBuilder<> g = guarded(call, ok);
      relaxed(g, AtomicRMWInst::Sub, rt.curr, size);
      break;
    }
    case HeapOp::UnsizedRelease: {
      // The module's operator new keeps each block's size in the 8 bytes before it.
      Value* ptr = call->getArgOperand(0);
      IRBuilder<> g = guarded(call, b.CreateIsNotNull(ptr));
      Value* header = g.CreateGEP(g.getInt8Ty(), ptr, g.getInt64(-8));
      Value* size = g.CreateAlignedLoad(rt.i64, header, MaybeAlign(8));
      relaxed(g, AtomicRMWInst::Sub, rt.curr, size);
      break;
    }
    case HeapOp::None:
      break;
  }
}

}  // namespace zev::metering::pass
