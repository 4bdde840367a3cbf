/*
 * Declares the metering runtime's symbols in a module and later removes those left unused. The
 * constructor finds or inserts each by name and stores the handles that instrumentation refers to.
 * drop_unused must come last, since it frees globals and constants that the fields still point to.
 */
#include "Runtime.h"

#include "llvm/IR/DerivedTypes.h"

namespace zev::metering::pass {

namespace {

GlobalVariable* counter(Module& m, Type* i64, StringRef name) {
  auto* g = cast<GlobalVariable>(m.getOrInsertGlobal(name, i64));
  g->setVisibility(GlobalValue::HiddenVisibility);
  g->setDSOLocal(true);
  return g;
}

Function* routine(Module& m, StringRef name) {
  // A function already in the module under this name is reused, so the attributes below land on it
  // too.
  FunctionCallee c = m.getOrInsertFunction(name, Type::getVoidTy(m.getContext()));
  auto* fn = cast<Function>(c.getCallee());
  fn->setVisibility(GlobalValue::HiddenVisibility);
  fn->setDSOLocal(true);
  fn->addFnAttr(Attribute::NoUnwind);
  return fn;
}

}  // namespace

RuntimeSymbols::RuntimeSymbols(Module& m) : i64(Type::getInt64Ty(m.getContext())) {
  auto* pair = ArrayType::get(i64, 2);
  accumulators = cast<GlobalVariable>(m.getOrInsertGlobal("__thread_local_accumulators", pair));
  accumulators->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
  accumulators->setVisibility(GlobalValue::HiddenVisibility);
  accumulators->setDSOLocal(true);
  // The first index stays at the block itself and the second picks the element: half(1) lies 8
  // bytes in.
  auto half = [&](uint64_t i) {
    Constant* index[] = {ConstantInt::get(i64, 0), ConstantInt::get(i64, i)};
    return ConstantExpr::getInBoundsGetElementPtr(pair, accumulators, index);
  };
  fuel = half(0);
  sig = half(1);
  curr = counter(m, i64, "__zev_curr_memory_usage");
  total = counter(m, i64, "__zev_total_memory_usage");
  max = counter(m, i64, "__zev_max_memory_usage");
  commit = routine(m, "__commit_tls");
  fuel_remaining = counter(m, i64, "__zev_fuel_remaining");
  signature = counter(m, i64, "__zev_runtime_signature");
  exhausted = routine(m, "__zev_fuel_exhausted");
  exhausted->addFnAttr(Attribute::Cold);
}

void RuntimeSymbols::drop_unused() const {
  for (GlobalVariable* g : {accumulators, curr, total, max, fuel_remaining, signature}) {
    // The address expressions built for the halves count as uses of the block even when no
    // instruction needs them, so use_empty would otherwise stay false.
    g->removeDeadConstantUsers();
    if (g->isDeclaration() && g->use_empty()) g->eraseFromParent();
  }
  for (Function* fn : {commit, exhausted}) {
    if (fn->isDeclaration() && fn->use_empty()) fn->eraseFromParent();
  }
}

}  // namespace zev::metering::pass
