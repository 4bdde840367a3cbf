// The refusals of what metered code may not do (Refusals.cpp).
#pragma once

#include "llvm/ADT/StringRef.h"
#include "llvm/IR/Module.h"

namespace zev::metering::pass {
using namespace llvm;

// Takes a unit before it is metered; reports an error of the compilation for each construct in
// it that metered code may not contain: file-scope asm, code run at load or unload, non-empty
// asm statements, naked functions, names of the runtime or of the C library's leaf routines
// defined, calls and addresses of forbidden functions, stores to the counters and their
// addresses handed on.
void check_unit(Module& m);

// Takes a unit at the start of the pipeline; reports each definition in the device layer's
// namespace that the layer's own headers did not provide.
void check_layer_definitions(Module& m);

}  // namespace zev::metering::pass
