// The symbols of the metering runtime that metered code refers to, as one unit declares them.
#pragma once

#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/Module.h"

namespace zev::metering::pass {
using namespace llvm;

struct RuntimeSymbols {
  // Declares them in the unit (hidden, local to the module once linked).
  explicit RuntimeSymbols(Module& m);

  // The unit's declarations that nothing uses are not kept: an object file would still list a
  // hidden undefined symbol for each, and for a thread-local one without its thread-local type,
  // which the linker refuses beside another unit's thread-local reference to the same name.
  void drop_unused() const;

  Type* i64;
  // The two thread-local accumulators are the two halves of one thread-local block (the runtime
  // gives them their names as well): code that uses both finds their place in the thread's
  // storage once.
  GlobalVariable* accumulators;
  Constant* fuel;  // __thread_local_fuel_used, the first half
  Constant* sig;   // __thread_local_runtime_signature, the second half
  // The runtime defines hidden aliases of the exported counters so that metered code reaches
  // them directly, without going through the global offset table.
  GlobalVariable* curr;   // __zev_curr_memory_usage
  GlobalVariable* total;  // __zev_total_memory_usage
  GlobalVariable* max;    // __zev_max_memory_usage
  Function* commit;       // __commit_tls
  GlobalVariable* fuel_remaining;  // __zev_fuel_remaining
  GlobalVariable* signature;       // __zev_runtime_signature
  Function* exhausted;             // __zev_fuel_exhausted, the out-of-fuel report
};

}  // namespace zev::metering::pass
