// The metering build step: an LLVM pass plugin that clang loads with -fpass-plugin=.
//
// It runs once per translation unit at the very end of the optimisation pipeline (also at -O0),
// so that it sees the final functions and blocks: callees inlined by the optimiser are part of
// their caller and are metered as such. For every function with a body it adds
//
//   * the block steps: the effect of `__thread_local_fuel_used += count` and
//     `__thread_local_runtime_signature ^= constant` on entry to every block whose count is not
//     0, placed so that the thread-locals hold exactly the literal values wherever anything can
//     see them, and are left alone elsewhere (Placement, in the class below);
//   * the commit, inline: on each normal way out (before each `ret`, or before the closing tail
//     call that precedes it) what `__commit_tls` does, on the thread-locals plus the delta still
//     pending in the function (insert_commit). Nothing is added before `resume`, `unreachable`
//     or any other call;
//   * heap accounting immediately before every call of an allocation, resize or release function
//     (the C++ operator new/delete family and the host heap imports `__zev_alloc`,
//     `__zev_realloc`, `__zev_dealloc`), updating the three memory counters atomically.
//
// A second build of this file (zev-metering-pass-reference.so) places the block steps literally
// instead: a load, add and store of both thread-locals in every block, nothing kept in registers
// (Placement::Reference below). It exists so that tests can build the same sources both ways and
// require the same counters after every call.
//
// A third build (zev-metering-pass-profile.so, ZEV_METERING_PROFILE) is the profile form: the
// optimised placement and nothing changed in it, plus one counter per function, to which every
// charge of the function's blocks is added as well (Profile, below). The fuel and signature of a
// module built with it are those of the normal form; the counters add up to the fuel used.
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

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "llvm/ADT/DenseSet.h"
// The statistics of the pass count in every build of it, also against an LLVM built without
// assertions, whose own statistics (and `-stats`) are compiled out; `opt
// -passes='zev-metering<stats>'` prints them (print_statistics below).
#include "llvm/Config/llvm-config.h"
#undef LLVM_FORCE_ENABLE_STATS
#define LLVM_FORCE_ENABLE_STATS 1
#include "llvm/ADT/Statistic.h"
#include "llvm/ADT/StringRef.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/ADT/Triple.h"
#include "llvm/Analysis/BlockFrequencyInfo.h"
#include "llvm/Analysis/BranchProbabilityInfo.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/TargetTransformInfo.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/Config/llvm-config.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalAlias.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/Debug.h"
#include "llvm/Support/Format.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/ModuleUtils.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"
#include "zev/metering_rules.hpp"

using namespace llvm;

#define DEBUG_TYPE "zev-metering"

STATISTIC(NumFunctionsMetered, "Functions metered");
STATISTIC(NumBlocksPinned, "Blocks pinned (an observation point or an edge that cannot be split)");
STATISTIC(NumEdgesSplit, "Edges split to carry a step");
STATISTIC(NumSelfLoopSteps, "Self-loops stepped inside their block rather than on a split back edge");
STATISTIC(NumLoopsCharged, "Loops charged from their trip counts");
STATISTIC(NumWriteBacksSkipped, "Write-backs dropped because they change nothing");
STATISTIC(NumCommits, "Commits inserted");
STATISTIC(NumCommitsCharged, "Commits whose pending fuel is known to be positive");
STATISTIC(NumHeapSites, "Heap sites accounted");

// In the layout of LLVM's own -stats report.
void print_statistics(raw_ostream& os) {
  const Statistic* all[] = {&NumFunctionsMetered, &NumBlocksPinned,      &NumEdgesSplit,
                            &NumSelfLoopSteps,    &NumLoopsCharged,      &NumWriteBacksSkipped,
                            &NumCommits,          &NumCommitsCharged,    &NumHeapSites};
  os << "===-------------------------------------------------------------------------===\n"
     << "                          ... Statistics Collected ...\n"
     << "===-------------------------------------------------------------------------===\n\n";
  for (const Statistic* st : all) {
    os << format("%8u %s - %s\n", st->getValue(), st->getDebugType(), st->getDesc());
  }
}

namespace {

constexpr uint64_t kInt64Max = 0x7fffffffffffffffULL;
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

namespace rules = zev::metering::rules;

// Routines of the platform that only compute on their arguments and memory (rules::
// kLeafRoutines): a call of one is not an observation point.
bool is_leaf_library_routine(StringRef name) {
  static const StringSet<> names = [] {
    StringSet<> s;
    for (const char* n : rules::kLeafRoutines) s.insert(n);
    for (const char* n : rules::kLeafMathRoutines) {
      s.insert(n);
      s.insert(std::string(n) + "f");
      s.insert(std::string(n) + "l");
    }
    return s;
  }();
  return names.contains(name);
}

bool is_runtime_name(StringRef name) {
  for (const char* p : rules::kRuntimePrefixes) {
    if (name.startswith(p)) return true;
  }
  return false;
}

// Why metered code may not call (or take the address of) the function, or null when it may.
const char* forbidden_because(StringRef name) {
  static const StringMap<const char*> forbidden = [] {
    StringMap<const char*> m;
    for (const rules::Forbidden& f : rules::kForbidden) m[f.name] = f.why;
    return m;
  }();
  auto it = forbidden.find(name);
  if (it != forbidden.end()) return it->second;
  if (!name.startswith("_ZN6vorlin")) return nullptr;
  std::string d = demangle(name.str());
  if (d.rfind("vorlin::", 0) != 0) return nullptr;
  const std::string head = d.substr(0, d.find('('));
  for (const char* own : rules::kDeviceOwnStream) {
    if (head == own) return rules::kOwnStreamWhy;
  }
  // vorlin::<library>::sys::<name>(...)
  if (head.find("::sys::") != std::string::npos) return rules::kDeviceRawWhy;
  return nullptr;
}

// Whether a mangled name is that of a function in namespace vorlin (or a local entity of one,
// such as a lambda's call operator).
bool in_layer_namespace(StringRef name) {
  if (!name.consume_front("_Z")) return false;
  name.consume_front("Z");
  if (!name.consume_front("N")) return false;
  while (!name.empty() && StringRef("rVKRO").contains(name.front())) name = name.drop_front();
  return name.startswith("6vorlin");
}

// The path of a source file as debug information records it. The compiler keeps a file's name
// relative to the directory it shares with the compilation directory (/tmp/x.cpp compiled in
// /tmp/build becomes x.cpp in /tmp), so the two are joined back.
std::string source_path(const DIFile* file) {
  if (file == nullptr) return "";
  std::string path = file->getFilename().str();
  if (!path.empty() && path.front() != '/' && !file->getDirectory().empty())
    path = file->getDirectory().str() + "/" + path;
  return path;
}

// Whether the file that debug information names lies in one of the device layer's header
// folders (rules::kLayerFolders).
bool in_layer_folder(const DIFile* file) {
  if (file == nullptr) return false;
  const std::string path = source_path(file);
  SmallVector<StringRef, 16> parts;
  StringRef(path).split(parts, '/', -1, false);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    for (const rules::LayerFolder& folder : rules::kLayerFolders) {
      if (parts[i] == folder.parent && parts[i + 1] == folder.name) return true;
    }
  }
  return false;
}

// Each refusal is an error of the compilation that names the construct and where it is.
void report_refusal(Module& m, const Function* f, const Instruction* at, const Twine& what) {
  std::string where;
  // Without an instruction, the first one of the function that has a place in the source.
  if (at == nullptr && f != nullptr) {
    for (const Instruction& i : instructions(*f)) {
      if (i.getDebugLoc() && i.getDebugLoc().getLine() != 0) {
        at = &i;
        break;
      }
    }
  }
  const DILocation* loc = at != nullptr ? at->getDebugLoc().get() : nullptr;
  // Code inlined from a header is reported where it was called, in the metered source.
  while (loc != nullptr && loc->getInlinedAt() != nullptr) loc = loc->getInlinedAt();
  if (loc != nullptr) {
    where = (source_path(loc->getFile()) + ":" + Twine(loc->getLine()) + ":" +
             Twine(loc->getColumn()))
                .str();
  } else if (f != nullptr && f->getSubprogram() != nullptr) {
    where = (source_path(f->getSubprogram()->getFile()) + ":" +
             Twine(f->getSubprogram()->getLine()))
                .str();
  } else {
    where = m.getSourceFileName();
  }
  std::string in = f != nullptr ? " (in " + demangle(f->getName().str()) + ")" : "";
  m.getContext().emitError(where + ": zev metering: " + what + in);
}

// A definition in namespace vorlin that the module's own sources wrote: an explicit
// specialisation of a layer template there is a friend of the layer's classes and reaches their
// private steps (a buffer's release could un-count its memory, a launch could skip its metering
// step). The layer's own definitions in a unit are its inline functions and the instantiations
// of its templates, and debug information names the layer's headers as their file. Checked when
// the pipeline starts, before the optimiser inlines a definition into its callers and drops it.
// Without debug information nothing tells the two apart, so no such definition is taken
// (zev_meter_target asks for line tables).
void check_layer_definitions(Module& m) {
  for (Function& f : m) {
    if (f.isDeclaration() || !in_layer_namespace(f.getName())) continue;
    const DISubprogram* sp = f.getSubprogram();
    const std::string name = demangle(f.getName().str());
    if (sp == nullptr) {
      report_refusal(m, &f, nullptr,
                     "defines '" + name + "' in the device layer's namespace without debug " +
                         "information to show that it comes from the layer's headers (compile " +
                         "metered code with -gline-tables-only or -g)");
    } else if (!in_layer_folder(sp->getFile())) {
      report_refusal(m, &f, nullptr, "defines '" + name + "': " + rules::kLayerDefinitionWhy);
    }
  }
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
  // The placement described under Placement in the class below: steps on the edges off a
  // spanning tree, loops charged from their trip counts, the delta written back only where it
  // can be observed, the commit inline.
  Optimised,
  // The block step exactly as written: a load, add and store of each thread-local in every
  // block whose count is not 0, and a call of __commit_tls on every normal way out. Nothing is
  // kept in registers and nothing is merged. It is the oracle that the differential tests hold
  // the optimised placement against; the second plugin (zev-metering-pass-reference.so) uses it.
  Reference,
};

class Metering {
 public:
  Metering(Module& m, Placement placement, bool profile)
      : m_(m),
        arch_(Triple(m.getTargetTriple()).getArch()),
        ctx_(m.getContext()),
        i64_(Type::getInt64Ty(ctx_)),
        placement_(placement),
        profile_(profile && placement == Placement::Optimised) {
    // The two accumulators are the two halves of one thread-local block (the runtime gives them
    // their names as well): code that uses both finds their place in the thread's storage once.
    auto* pair = ArrayType::get(i64_, 2);
    accumulators_ = cast<GlobalVariable>(m.getOrInsertGlobal("__thread_local_accumulators", pair));
    accumulators_->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
    accumulators_->setVisibility(GlobalValue::HiddenVisibility);
    accumulators_->setDSOLocal(true);
    auto half = [&](uint64_t i) {
      Constant* index[] = {ConstantInt::get(i64_, 0), ConstantInt::get(i64_, i)};
      return ConstantExpr::getInBoundsGetElementPtr(pair, accumulators_, index);
    };
    fuel_ = half(0);
    sig_ = half(1);
    curr_ = counter("__zev_curr_memory_usage");
    total_ = counter("__zev_total_memory_usage");
    max_ = counter("__zev_max_memory_usage");
    FunctionCallee c = m.getOrInsertFunction("__commit_tls", Type::getVoidTy(ctx_));
    commit_ = cast<Function>(c.getCallee());
    commit_->setVisibility(GlobalValue::HiddenVisibility);
    commit_->setDSOLocal(true);
    commit_->addFnAttr(Attribute::NoUnwind);
    fuel_remaining_ = counter("__zev_fuel_remaining");
    signature_ = counter("__zev_runtime_signature");
    FunctionCallee x = m.getOrInsertFunction("__zev_fuel_exhausted", Type::getVoidTy(ctx_));
    exhausted_ = cast<Function>(x.getCallee());
    exhausted_->setVisibility(GlobalValue::HiddenVisibility);
    exhausted_->setDSOLocal(true);
    exhausted_->addFnAttr(Attribute::NoUnwind);
    exhausted_->addFnAttr(Attribute::Cold);
  }

  bool run(FunctionAnalysisManager& fam) {
    check_unit();
    std::vector<Function*> work;
    for (Function& f : m_) {
      // A naked function has no place for a step; it is refused (check_unit).
      if (f.isDeclaration() || f.isIntrinsic() || f.hasFnAttribute(Attribute::Naked)) continue;
      work.push_back(&f);
    }
    for (Function* f : work) {
      ++NumFunctionsMetered;
      if (placement_ == Placement::Reference) {
        meter_function_reference(*f);
      } else {
        meter_function(*f, fam);
      }
    }
    internalize_mergeable(work);
    set_profile_comdats();
    record_metered(work);
    drop_unused_declarations();
    return !work.empty();
  }

 private:
  // --- What metered code may not do -------------------------------------------------------------
  //
  // Each refusal is an error of the compilation that names the construct and where it is.
  // Everything here is a way of getting work done, or of moving the counters, without paying;
  // metering/README.md (the threat model) gives the reason for each.

  void refuse(const Function* f, const Instruction* at, const Twine& what) {
    report_refusal(m_, f, at, what);
  }

  void check_unit() {
    if (!StringRef(m_.getModuleInlineAsm()).trim().empty()) {
      refuse(nullptr, nullptr, "file-scope asm is not metered");
    }
    for (const char* list : {"llvm.global_ctors", "llvm.global_dtors"}) {
      auto* g = m_.getNamedGlobal(list);
      auto* entries = g != nullptr && g->hasInitializer()
                          ? dyn_cast<ConstantArray>(g->getInitializer())
                          : nullptr;
      if (entries == nullptr) continue;
      for (const Use& e : entries->operands()) {
        auto* entry = dyn_cast<ConstantStruct>(e.get());
        auto* fn = entry != nullptr
                       ? dyn_cast<Function>(entry->getOperand(1)->stripPointerCasts())
                       : nullptr;
        if (fn == nullptr || fn->isDeclaration()) {
          refuse(nullptr, nullptr, "code that runs when the module is loaded or unloaded");
          continue;
        }
        // Name each global whose initialiser it runs, where the compiler kept them apart.
        std::vector<Function*> inits;
        for (BasicBlock& bb : *fn) {
          for (Instruction& i : bb) {
            auto* cb = dyn_cast<CallBase>(&i);
            Function* callee = cb != nullptr ? cb->getCalledFunction() : nullptr;
            if (callee != nullptr && callee->getName().startswith("__cxx_global_var_init")) {
              inits.push_back(callee);
            }
          }
        }
        if (inits.empty()) inits.push_back(fn);
        for (Function* init : inits) {
          refuse(init, nullptr,
                 "code that runs when the module is loaded or unloaded: a global with a dynamic "
                 "initialiser or destructor; make it constant-initialised and trivially "
                 "destructible");
        }
      }
    }
    for (GlobalVariable& g : m_.globals()) {
      if (g.hasInitializer() && !g.getName().startswith("llvm.")) {
        check_constant(nullptr, nullptr, g.getInitializer(), &g);
      }
    }
    for (Function& f : m_) {
      if (f.isDeclaration() || f.isIntrinsic()) continue;
      StringRef n = f.getName();
      if (f.hasFnAttribute(Attribute::Naked)) {
        refuse(&f, nullptr, "a naked function cannot be metered");
      }
      if (is_runtime_name(n)) {
        refuse(&f, nullptr, "'" + n + "' is a name reserved for the metering runtime");
      }
      if (is_leaf_library_routine(n)) {
        refuse(&f, nullptr,
               "defines '" + n +
                   "', a C library routine that metered code calls as a leaf; give it another name");
      }
      // Local slots that hold a counter's address (unoptimised code keeps every pointer so):
      // what is loaded from them is that counter.
      held_.clear();
      for (Instruction& i : instructions(f)) {
        auto* st = dyn_cast<StoreInst>(&i);
        if (st == nullptr || !st->getValueOperand()->getType()->isPointerTy()) continue;
        auto* g = dyn_cast<GlobalVariable>(getUnderlyingObject(st->getValueOperand()));
        auto* slot = dyn_cast<AllocaInst>(getUnderlyingObject(st->getPointerOperand()));
        if (g != nullptr && slot != nullptr) held_[slot] = g;
      }
      for (BasicBlock& bb : f) {
        for (Instruction& i : bb) check_instruction(f, i);
      }
    }
  }

  void check_instruction(Function& f, Instruction& i) {
    if (auto* cb = dyn_cast<CallBase>(&i)) {
      if (auto* ia = dyn_cast<InlineAsm>(cb->getCalledOperand())) {
        // An empty template (a compiler barrier) does no work.
        if (!StringRef(ia->getAsmString()).trim().empty()) {
          refuse(&f, &i, "an asm statement is not metered (only an empty template is allowed)");
        }
      }
      if (auto* callee = dyn_cast<Function>(cb->getCalledOperand()->stripPointerCasts())) {
        if (const char* why = forbidden_because(callee->getName())) {
          refuse(&f, &i, "call of '" + demangle(callee->getName().str()) + "': " + why);
        }
      }
      if (auto* mi = dyn_cast<AnyMemIntrinsic>(cb)) check_store(f, i, mi->getRawDest());
      for (unsigned a = 0; a < cb->arg_size(); ++a) {
        check_constant(&f, &i, cb->getArgOperand(a), nullptr);
        if (!isa<AnyMemIntrinsic>(cb)) check_counter_escape(f, i, cb->getArgOperand(a), cb);
      }
      return;
    }
    if (auto* st = dyn_cast<StoreInst>(&i)) {
      check_store(f, i, st->getPointerOperand());
      // Unoptimised code keeps every pointer in a local slot (the inlined atomic read's `this`).
      if (!isa<AllocaInst>(getUnderlyingObject(st->getPointerOperand()))) {
        check_counter_escape(f, i, st->getValueOperand(), nullptr);
      }
    } else if (auto* rmw = dyn_cast<AtomicRMWInst>(&i)) {
      check_store(f, i, rmw->getPointerOperand());
    } else if (auto* cx = dyn_cast<AtomicCmpXchgInst>(&i)) {
      check_store(f, i, cx->getPointerOperand());
    }
    for (Value* op : i.operands()) check_constant(&f, &i, op, nullptr);
  }

  // Addresses of forbidden functions inside constants (stored, passed, or in an initialiser).
  void check_constant(Function* f, Instruction* at, Value* v, GlobalVariable* in) {
    auto* c = dyn_cast<Constant>(v);
    if (c == nullptr || isa<ConstantData>(c)) return;
    if (auto* fn = dyn_cast<Function>(c)) {
      if (const char* why = forbidden_because(fn->getName())) {
        refuse(f, at,
               "address of '" + demangle(fn->getName().str()) + "' taken" +
                   (in != nullptr ? " in " + in->getName() : "") + ": " + why);
      }
      return;
    }
    if (isa<GlobalValue>(c) || isa<BlockAddress>(c)) return;
    for (Value* op : c->operands()) check_constant(f, at, op, in);
  }

  // Stores into the counters. The metering runtime's may only be read (the pass's own updates
  // come after this check); the device layer's are left to its own compiled code.
  void check_store(Function& f, Instruction& i, Value* ptr) {
    GlobalVariable* g = global_of(ptr);
    if (g == nullptr) return;
    StringRef n = g->getName();
    if (is_metering_counter(n)) {
      refuse(&f, &i, "store to '" + n + "', a counter of the metering runtime");
    } else if (n.startswith(rules::kDeviceCounterPrefix)) {
      refuse(&f, &i, "store to '" + n + "', a counter of the device layer");
    }
  }

  // The address of a counter handed on (to a function that is not one of the standard atomic's
  // reads, or into memory) could be written through. The device layer's inline readers of its
  // own counters pass their addresses on; the functions that move them are refused by name.
  void check_counter_escape(Function& f, Instruction& i, Value* v, CallBase* call) {
    if (!v->getType()->isPointerTy()) return;
    auto* g = dyn_cast<GlobalVariable>(getUnderlyingObject(v));
    if (g == nullptr) return;
    const bool device = g->getName().startswith(rules::kDeviceCounterPrefix);
    if (!is_metering_counter(g->getName()) && !device) return;
    if (device && in_layer_namespace(f.getName()) && f.getSubprogram() != nullptr &&
        in_layer_folder(f.getSubprogram()->getFile())) {
      return;
    }
    std::string callee;
    if (call != nullptr && call->getCalledFunction() != nullptr) {
      callee = demangle(call->getCalledFunction()->getName().str());
      std::size_t paren = callee.find('(');
      std::string head = callee.substr(0, paren);
      bool atomic = head.rfind("std::__atomic_base<", 0) == 0 || head.rfind("std::atomic<", 0) == 0;
      if (atomic && (head.size() >= 6 && (head.compare(head.size() - 6, 6, "::load") == 0 ||
                                         head.find("::operator ") != std::string::npos))) {
        return;
      }
    }
    refuse(&f, &i,
           "address of '" + g->getName() + "', a counter of the " +
               (device ? "device layer" : "metering runtime") + ", " +
               (call != nullptr ? "passed to '" + callee + "'" : std::string("stored")));
  }

  // The global a pointer points into, also through a local slot that holds its address.
  GlobalVariable* global_of(Value* ptr) {
    Value* obj = getUnderlyingObject(ptr);
    if (auto* ld = dyn_cast<LoadInst>(obj)) {
      auto it = held_.find(getUnderlyingObject(ld->getPointerOperand()));
      return it != held_.end() ? it->second : nullptr;
    }
    return dyn_cast<GlobalVariable>(obj);
  }

  static bool is_metering_counter(StringRef n) {
    for (const char* c : rules::kMeteringCounters) {
      if (n == c) return true;
    }
    return is_runtime_name(n);
  }

  // The record of what this unit metered: for every metered function, an 8-byte entry in the
  // section `zev_metered` holding the function's address relative to the entry itself (resolved
  // when the module is linked, so it needs no relocation at load). The module audit reads it to
  // tell metered code from unmetered code by address, not by name. An entry for a function in a
  // comdat group shares the group, so it goes wherever the linker's chosen copy goes.
  void record_metered(const std::vector<Function*>& metered) {
    std::vector<GlobalValue*> records;
    for (Function* f : metered) {
      if (f->isDeclaration()) continue;
      // A private alias: the function itself may be exported, and a reference to an exported
      // (preemptible) symbol would need a relocation at load.
      auto* alias = GlobalAlias::create(f->getValueType(), f->getAddressSpace(),
                                        GlobalValue::PrivateLinkage, "zev.metered.fn", f, &m_);
      auto* record = new GlobalVariable(m_, i64_, true, GlobalValue::PrivateLinkage, nullptr,
                                        "zev.metered");
      record->setSection("zev_metered");
      record->setAlignment(Align(8));
      if (f->hasComdat()) record->setComdat(f->getComdat());
      record->setInitializer(ConstantExpr::getSub(ConstantExpr::getPtrToInt(alias, i64_),
                                                  ConstantExpr::getPtrToInt(record, i64_)));
      records.push_back(record);
    }
    if (!records.empty()) appendToCompilerUsed(m_, records);
  }

  // A declaration that nothing in the unit uses is not kept: an object file would still list a
  // hidden undefined symbol for it, and for a thread-local one without its thread-local type,
  // which the linker refuses beside another unit's thread-local reference to the same name.
  void drop_unused_declarations() {
    for (GlobalVariable* g : {accumulators_, curr_, total_, max_, fuel_remaining_, signature_}) {
      g->removeDeadConstantUsers();
      if (g->isDeclaration() && g->use_empty()) g->eraseFromParent();
    }
    for (Function* fn : {commit_, exhausted_}) {
      if (fn->isDeclaration() && fn->use_empty()) fn->eraseFromParent();
    }
  }

  // --- Profile -----------------------------------------------------------------------------------
  //
  // In the profile form every metered function has a record in the section `zev_profile`: 16
  // bytes, the function's own fuel (what its blocks charged, atomically added to, relaxed) and
  // the place of its mangled name relative to the second field (resolved when the module is
  // linked, so no relocation at load). The fuel of the function's blocks gathers in the pending
  // delta exactly as in the normal form; each time the delta goes into the thread-locals (before
  // a call that may see them, a `resume`, a commit) it is added to the record as well. At those
  // points the pending delta is what the function's blocks charged since the last of them, the
  // literal amount, so the records add up to what the commits take from the budget. Nothing of
  // the normal form's placement, counts or constants changes: they are all decided before the
  // additions are made. The host finds the records through the section, not by names, and reads
  // them when the call has returned (host/src/profile.cpp).
  GlobalVariable* profile_record(Function& f) {
    Constant* name = ConstantDataArray::getString(ctx_, f.getName());
    auto* text = new GlobalVariable(m_, name->getType(), true, GlobalValue::PrivateLinkage, name,
                                    "zev.profile.name");
    text->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
    text->setAlignment(Align(1));
    auto* type = StructType::get(i64_, i64_);
    auto* record = new GlobalVariable(m_, type, false, GlobalValue::PrivateLinkage, nullptr,
                                      "zev.profile");
    record->setSection("zev_profile");
    record->setAlignment(Align(8));
    // The record goes into the function's comdat group, if it keeps one (set_profile_comdats).
    profile_records_.push_back({&f, record});
    Constant* second[] = {ConstantInt::get(Type::getInt32Ty(ctx_), 0),
                          ConstantInt::get(Type::getInt32Ty(ctx_), 1)};
    Constant* at = ConstantExpr::getInBoundsGetElementPtr(type, record, second);
    record->setInitializer(ConstantStruct::get(
        type, {ConstantInt::get(i64_, 0),
               ConstantExpr::getSub(ConstantExpr::getPtrToInt(text, i64_),
                                    ConstantExpr::getPtrToInt(at, i64_))}));
    GlobalValue* used[] = {record};
    appendToCompilerUsed(m_, used);
    return record;
  }

  // Once the mergeable functions are internal: a record shares its function's comdat group,
  // so that it goes wherever the linker's chosen copy goes.
  void set_profile_comdats() {
    for (auto& [f, record] : profile_records_) {
      if (f->hasComdat()) record->setComdat(f->getComdat());
    }
  }

  // The pending fuel into the function's record (profile form only).
  void profile_add(IRBuilder<>& b, AllocaInst* fuel) {
    if (profile_record_ == nullptr) return;
    Value* amount = b.CreateLoad(i64_, fuel);
    // On AArch64 without LSE an exclusive loop, as the commit's (exclusive_loops).
    if (exclusive_loops(*b.GetInsertBlock()->getParent())) {
      exclusive_update(b, "add", profile_fuel_, amount);
    } else {
      b.CreateAtomicRMW(AtomicRMWInst::Add, profile_fuel_, amount, MaybeAlign(8),
                        AtomicOrdering::Monotonic);
    }
  }

  // Additions of a pending fuel that the promotion found to be 0 (a call right after another).
  void drop_empty_profile_adds(Function& f) {
    if (profile_record_ == nullptr) return;
    std::vector<Instruction*> dead;
    for (Instruction& i : instructions(f)) {
      if (auto* rmw = dyn_cast<AtomicRMWInst>(&i)) {
        if (rmw->getPointerOperand() == profile_fuel_ && match_zero(rmw->getValOperand())) {
          dead.push_back(rmw);
        }
      } else if (auto* call = dyn_cast<CallInst>(&i); call != nullptr && call->isInlineAsm() &&
                                                      call->arg_size() == 2 &&
                                                      call->getArgOperand(0) == profile_fuel_ &&
                                                      match_zero(call->getArgOperand(1))) {
        dead.push_back(call);  // the exclusive loop's form; its result is unused
      }
    }
    for (Instruction* i : dead) {
      // The exclusive loop's result feeds an extractvalue that nothing uses.
      for (User* u : make_early_inc_range(i->users())) cast<Instruction>(u)->eraseFromParent();
      i->eraseFromParent();
    }
  }

  static bool match_zero(Value* v) {
    auto* c = dyn_cast<ConstantInt>(v);
    return c != nullptr && c->isZero();
  }

  // The runtime defines hidden aliases of the exported memory counters so that metered code
  // reaches them directly, without going through the global offset table.
  GlobalVariable* counter(StringRef name) {
    auto* g = cast<GlobalVariable>(m_.getOrInsertGlobal(name, i64_));
    g->setVisibility(GlobalValue::HiddenVisibility);
    g->setDSOLocal(true);
    return g;
  }

  // --- Placement -------------------------------------------------------------------------------
  //
  // The literal block step adds a block's (count, constant) to the thread's accumulators on entry
  // to the block. What anything outside the function can see of them, though, is their value at
  // a few points only: at a commit, at a call that may reach metered code or unwind, and at a
  // `resume`. The placement below keeps exactly the literal values at those points and is free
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
  //    N * count, and the constant when N is odd.
  //  * Calls of LLVM intrinsics and of the C library's math and memory routines are not
  //    observation points: they never reach metered code and never unwind.

  struct Charge {
    uint64_t fuel = 0;
    uint64_t sig = 0;
    bool operator==(const Charge& o) const { return fuel == o.fuel && sig == o.sig; }
    bool zero() const { return fuel == 0 && sig == 0; }
  };

  // A loop charged from its trip count, computed before it and charged at the end of its
  // preheader.
  struct LoopCharge {
    BasicBlock* preheader;
    Value* trips;  // header executions per entry, i64
    Charge per_trip;
  };

  // A call that can see the accumulators: it may run metered code (which commits) or unwind.
  static bool observes(const CallBase& cb) {
    if (cb.isInlineAsm() || isa<InvokeInst>(cb) || isa<CallBrInst>(cb)) return true;
    if (auto* ii = dyn_cast<IntrinsicInst>(&cb)) {
      switch (ii->getIntrinsicID()) {
        case Intrinsic::experimental_gc_statepoint:
        case Intrinsic::experimental_patchpoint_void:
        case Intrinsic::experimental_patchpoint_i64:
        // __builtin_setjmp returns a second time, after a __builtin_longjmp from elsewhere; a
        // trap raises a signal whose handler may jump out of the function. Both see the
        // accumulators as they are.
        case Intrinsic::eh_sjlj_setjmp:
        case Intrinsic::eh_sjlj_longjmp:
        case Intrinsic::eh_sjlj_setup_dispatch:
        case Intrinsic::trap:
        case Intrinsic::debugtrap:
        case Intrinsic::ubsantrap:
          return true;
        default:
          return false;
      }
    }
    const Function* callee = cb.getCalledFunction();
    return callee == nullptr || !callee->isDeclaration() ||
           !is_leaf_library_routine(callee->getName());
  }

  // The charge of block i as the literal step makes it: nothing for a count of 0 and for a
  // block with no room for code (exception-handling dispatch).
  static Charge literal_charge(BasicBlock* bb, unsigned count, uint64_t constant) {
    if (count == 0 || bb->getFirstInsertionPt() == bb->end()) return {};
    return {count, constant};
  }

  void meter_function(Function& f, FunctionAnalysisManager& fam) {
    std::vector<BasicBlock*> blocks;
    DenseMap<BasicBlock*, unsigned> index_of;
    for (BasicBlock& bb : f) {
      index_of[&bb] = blocks.size();
      blocks.push_back(&bb);
    }
    const unsigned n = blocks.size();
    DenseSet<Instruction*> original;  // what tidy() must leave alone
    for (BasicBlock& bb : f) {
      for (Instruction& i : bb) original.insert(&i);
    }
    const unsigned root = n;  // the world outside the function, and every pinned block

    std::vector<Charge> charge(n);
    std::vector<bool> pinned(n, false);
    std::vector<HeapSite> heap_sites;
    std::vector<CallBase*> observing;
    std::vector<Instruction*> exits;
    std::vector<Instruction*> resumes;
    bool funclets = false;
    for (unsigned i = 0; i < n; ++i) {
      BasicBlock* bb = blocks[i];
      unsigned count = block_count(*bb);
      charge[i] = literal_charge(bb, count, block_constant(f.getName(), i));
      Instruction* term = bb->getTerminator();
      Instruction* exit = nullptr;
      if (auto* ret = dyn_cast<ReturnInst>(term)) exit = commit_point(ret);
      for (Instruction& inst : *bb) {
        if (inst.isEHPad() && !isa<LandingPadInst>(inst)) funclets = true;
        auto* cb = dyn_cast<CallBase>(&inst);
        if (cb == nullptr) continue;
        HeapOp op = classify(cb->getCalledFunction());
        if (op != HeapOp::None) heap_sites.push_back({cb, op});
        if (&inst == exit || !observes(*cb)) continue;
        observing.push_back(cb);
        pinned[i] = true;
      }
      if (exit != nullptr) {
        exits.push_back(exit);
        pinned[i] = true;
      }
      if (isa<ResumeInst>(term)) {
        resumes.push_back(term);
        pinned[i] = true;
      }
    }
    SmallPtrSet<Instruction*, 8> charged = charged_exits(blocks, index_of, charge, exits);

    // An edge that cannot be split (from an invoke, asm goto or indirect branch into a block
    // entered along other edges too) can carry no step of its own: its target and all the
    // target's predecessors are pinned, so that every edge into the target adds the same.
    for (unsigned v = 0; v < n; ++v) {
      SmallPtrSet<BasicBlock*, 4> preds(pred_begin(blocks[v]), pred_end(blocks[v]));
      if (preds.size() < 2) continue;
      bool unsplittable = blocks[v]->isEHPad();
      for (BasicBlock* p : preds) {
        Instruction* t = p->getTerminator();
        if (!isa<BranchInst>(t) && !isa<SwitchInst>(t) && t->getNumSuccessors() > 1) {
          unsplittable = true;
        }
      }
      if (!unsplittable) continue;
      pinned[v] = true;
      for (BasicBlock* p : preds) pinned[index_of[p]] = true;
    }
    // Windows-style exception funclets get the literal placement.
    if (funclets) pinned.assign(n, true);
    const unsigned pinned_blocks = std::count(pinned.begin(), pinned.end(), true);
    NumBlocksPinned += pinned_blocks;

    std::vector<LoopCharge> loops =
        funclets ? std::vector<LoopCharge>{} : charge_loops(f, fam, index_of, pinned, charge);

    // A block that loops on itself (and is not charged from a trip count) never has its back
    // edge in the spanning tree, so that edge would carry the block's charge on a block of its
    // own: a branch more, and on AArch64 the copies of the loop's values that the split moves
    // out of the loop block, on every trip but the last. The block takes its own charge at its
    // head instead (the literal step), and the tree is built as if it charged nothing.
    std::vector<std::pair<BasicBlock*, Charge>> self_steps;
    if (arch_ == Triple::aarch64) {
      for (unsigned v = 0; v < n; ++v) {
        if (charge[v].zero() || !is_contained(successors(blocks[v]), blocks[v])) continue;
        self_steps.push_back({blocks[v], charge[v]});
        charge[v] = {};
        ++NumSelfLoopSteps;
      }
    }

    // Edges, heaviest first, and the spanning tree.
    auto& bfi = fam.getResult<BlockFrequencyAnalysis>(f);
    auto& bpi = fam.getResult<BranchProbabilityAnalysis>(f);
    struct Edge {
      unsigned u, v;
      uint64_t weight;
    };
    std::vector<Edge> edges;
    edges.push_back({root, 0, bfi.getEntryFreq()});
    for (unsigned u = 0; u < n; ++u) {
      SmallPtrSet<BasicBlock*, 4> seen;
      uint64_t freq = bfi.getBlockFreq(blocks[u]).getFrequency();
      for (BasicBlock* s : successors(blocks[u])) {
        if (!seen.insert(s).second) continue;
        edges.push_back({u, index_of[s], bpi.getEdgeProbability(blocks[u], s).scale(freq)});
      }
    }
    std::vector<unsigned> order(edges.size());
    for (unsigned i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](unsigned a, unsigned b) { return edges[a].weight > edges[b].weight; });
    std::vector<unsigned> parent(n + 1);
    for (unsigned i = 0; i <= n; ++i) parent[i] = i < n && pinned[i] ? root : i;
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
    std::vector<Charge> phi(n + 1);
    std::vector<bool> seen(n + 1, false);
    std::vector<unsigned> queue;
    for (unsigned i = 0; i <= n; ++i) {
      if (i == root || pinned[i]) {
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
          const Charge& c = charge[ed.v];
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
    auto increment = [&](const Edge& e) -> Charge {
      const Charge& c = charge[e.v];
      return {c.fuel + phi[e.u].fuel - phi[e.v].fuel, c.sig ^ phi[e.u].sig ^ phi[e.v].sig};
    };

    // The pending delta: two locals, promoted to registers at the end.
    BasicBlock& entry = f.getEntryBlock();
    IRBuilder<> ab(&entry, entry.begin());
    AllocaInst* fuel = ab.CreateAlloca(i64_, nullptr, "zev.fuel");
    AllocaInst* sig = ab.CreateAlloca(i64_, nullptr, "zev.sig");
    Instruction* entry_head = ab.CreateStore(ab.getInt64(0), sig);
    ab.CreateStore(ab.getInt64(0), fuel)->moveBefore(entry_head);
    auto head = [&](BasicBlock* bb) -> Instruction* {
      return bb == &entry ? entry_head->getNextNode() : &*bb->getFirstInsertionPt();
    };
    profile_record_ = profile_ ? profile_record(f) : nullptr;
    if (profile_record_ != nullptr) {
      Constant* first[] = {ConstantInt::get(Type::getInt32Ty(ctx_), 0),
                           ConstantInt::get(Type::getInt32Ty(ctx_), 0)};
      profile_fuel_ = ConstantExpr::getInBoundsGetElementPtr(profile_record_->getValueType(),
                                                             profile_record_, first);
    }
    auto add_charge = [&](Instruction* at, Charge c) {
      if (c.zero()) return;
      IRBuilder<> b(at);
      if (c.fuel != 0)
        b.CreateStore(b.CreateAdd(b.CreateFreeze(b.CreateLoad(i64_, fuel)), b.getInt64(c.fuel)),
                      fuel);
      if (c.sig != 0) {
        b.CreateStore(b.CreateXor(b.CreateLoad(i64_, sig), sig_operand(b, c.sig)), sig);
      }
    };

    // Where each increment goes: at the head of a block whose incoming edges all add the same,
    // at the end of a predecessor that leads nowhere else, or on a new block splitting the edge.

    std::vector<std::vector<unsigned>> incoming(n);
    for (unsigned e = 0; e < edges.size(); ++e) incoming[edges[e].v].push_back(e);
    struct Split {
      unsigned u, v;
      Charge c;
    };
    std::vector<std::pair<Instruction*, Charge>> at_points;
    std::vector<Split> splits;
    for (unsigned v = 0; v < n; ++v) {
      if (incoming[v].empty()) continue;
      Charge first = increment(edges[incoming[v][0]]);
      bool uniform = true;
      for (unsigned e : incoming[v]) uniform = uniform && increment(edges[e]) == first;
      if (uniform) {
        if (!first.zero()) at_points.push_back({head(blocks[v]), first});
        continue;
      }
      for (unsigned e : incoming[v]) {
        Charge c = increment(edges[e]);
        if (c.zero()) continue;
        BasicBlock* u = blocks[edges[e].u];
        bool only_v = true;
        for (BasicBlock* s : successors(u)) only_v = only_v && s == blocks[v];
        if (only_v) {
          at_points.push_back({u->getTerminator(), c});
        } else {
          splits.push_back({edges[e].u, v, c});
        }
      }
    }
    for (auto& [bb, c] : self_steps) at_points.push_back({head(bb), c});
    for (auto& [at, c] : at_points) add_charge(at, c);
    for (const Split& s : splits) {
      Instruction* t = blocks[s.u]->getTerminator();
      unsigned succ = 0;
      while (t->getSuccessor(succ) != blocks[s.v]) ++succ;
      BasicBlock* mid =
          SplitCriticalEdge(t, succ, CriticalEdgeSplittingOptions().setMergeIdenticalEdges());
      add_charge(mid->getTerminator(), s.c);
      ++NumEdgesSplit;
    }
    LLVM_DEBUG(dbgs() << "zev-metering: " << f.getName() << ": " << n << " blocks, "
                      << pinned_blocks << " pinned, " << splits.size() << " edges split, "
                      << loops.size() << " loops charged from trip counts, " << exits.size()
                      << " commits (" << charged.size() << " with fuel known pending)\n");
    for (const LoopCharge& l : loops) charge_trips(l, fuel, sig);

    for (CallBase* cb : observing) flush(cb, fuel, sig);
    for (Instruction* r : resumes) flush(r, fuel, sig);
    for (const HeapSite& s : heap_sites) account(s);
    for (Instruction* at : exits) insert_commit(at, fuel, sig, charged.contains(at));

    DominatorTree dt(f);
    PromoteMemToReg({fuel, sig}, dt);
    tidy(f, original);
    drop_empty_profile_adds(f);
    fam.invalidate(f, PreservedAnalyses::none());
  }

  // The commit points at which the pending fuel is certainly at least 1: every path to them
  // since the function's entry or its last call that may commit passes a block that charges.
  // (The pending fuel is never negative: only counts are added to it, and a commit clears it.)
  // A forward must-analysis over the blocks, on the charges of the literal placement.
  static SmallPtrSet<Instruction*, 8> charged_exits(const std::vector<BasicBlock*>& blocks,
                                                    DenseMap<BasicBlock*, unsigned>& index_of,
                                                    const std::vector<Charge>& charge,
                                                    const std::vector<Instruction*>& exits) {
    const unsigned n = blocks.size();
    SmallPtrSet<Instruction*, 8> exit_set(exits.begin(), exits.end());
    SmallPtrSet<Instruction*, 8> out_set;
    std::vector<bool> out(n, true);
    // Runs block i from the state on entry; records the exits reached with fuel pending.
    auto run = [&](unsigned i, bool state, bool record) {
      BasicBlock* bb = blocks[i];
      state = state || charge[i].fuel != 0;
      for (Instruction& inst : *bb) {
        if (exit_set.contains(&inst)) {
          if (record && state) out_set.insert(&inst);
          continue;
        }
        if (auto* cb = dyn_cast<CallBase>(&inst); cb && observes(*cb)) state = false;
      }
      return state;
    };
    auto in = [&](unsigned i) {
      if (i == 0) return false;
      bool all = true;
      for (BasicBlock* p : predecessors(blocks[i])) all = all && out[index_of[p]];
      return all;
    };
    for (bool changed = true; changed;) {
      changed = false;
      for (unsigned i = 0; i < n; ++i) {
        bool o = run(i, in(i), false);
        if (o != out[i]) {
          out[i] = o;
          changed = true;
        }
      }
    }
    for (unsigned i = 0; i < n; ++i) run(i, in(i), true);
    return out_set;
  }

  // Loops charged from their trip count (see Placement above). Expands the trip counts in the
  // preheaders and clears the charges they take over.
  std::vector<LoopCharge> charge_loops(Function& f, FunctionAnalysisManager& fam,
                                       DenseMap<BasicBlock*, unsigned>& index_of,
                                       const std::vector<bool>& pinned,
                                       std::vector<Charge>& charge) {
    std::vector<LoopCharge> out;
    auto& li = fam.getResult<LoopAnalysis>(f);
    if (li.empty()) return out;
    auto& se = fam.getResult<ScalarEvolutionAnalysis>(f);
    auto& dt = fam.getResult<DominatorTreeAnalysis>(f);
    auto& tti = fam.getResult<TargetIRAnalysis>(f);
    SCEVExpander expander(se, m_.getDataLayout(), "zev.trips");
    for (Loop* l : li.getLoopsInPreorder()) {
      if (!l->isInnermost()) continue;
      BasicBlock* pre = l->getLoopPreheader();
      BasicBlock* latch = l->getLoopLatch();
      if (pre == nullptr || latch == nullptr || l->getExitingBlock() != latch) continue;
      bool quiet = true;
      for (BasicBlock* bb : l->blocks()) quiet = quiet && !pinned[index_of[bb]];
      if (!quiet) continue;
      const SCEV* btc = se.getBackedgeTakenCount(l);
      Instruction* at = pre->getTerminator();
      if (isa<SCEVCouldNotCompute>(btc) || !btc->getType()->isIntegerTy() ||
          btc->getType()->getIntegerBitWidth() > 64 || !isSafeToExpandAt(btc, at, se) ||
          expander.isHighCostExpansion(btc, l, kTripCountBudget, &tti, at)) {
        continue;
      }
      Charge per_trip;
      std::vector<unsigned> taken;
      for (BasicBlock* bb : l->blocks()) {
        if (!dt.dominates(bb, latch)) continue;
        unsigned i = index_of[bb];
        per_trip.fuel += charge[i].fuel;
        per_trip.sig ^= charge[i].sig;
        taken.push_back(i);
      }
      if (per_trip.zero()) continue;
      Value* count = expander.expandCodeFor(btc, btc->getType(), at);
      IRBuilder<> b(at);
      Value* trips = b.CreateAdd(b.CreateZExtOrTrunc(count, i64_), b.getInt64(1), "zev.trips");
      for (unsigned i : taken) charge[i] = {};
      out.push_back({pre, trips, per_trip});
      ++NumLoopsCharged;
    }
    return out;
  }

  void charge_trips(const LoopCharge& l, AllocaInst* fuel, AllocaInst* sig) {
    Instruction* at = l.preheader->getTerminator();
    Value* trips = l.trips;
    IRBuilder<> b(at);
    if (l.per_trip.fuel != 0) {
      Value* amount = b.CreateMul(trips, b.getInt64(l.per_trip.fuel));
      b.CreateStore(b.CreateAdd(b.CreateLoad(i64_, fuel), amount), fuel);
    }
    if (l.per_trip.sig != 0) {
      Value* odd = b.CreateTrunc(trips, b.getInt1Ty());
      Value* folded = b.CreateSelect(odd, sig_operand(b, l.per_trip.sig), b.getInt64(0));
      b.CreateStore(b.CreateXor(b.CreateLoad(i64_, sig), folded), sig);
    }
  }

  // A signature constant as the operand of a step's exclusive-or. On x86-64 it is loaded from
  // read-only data (sig_constant), which code generation folds into the exclusive-or as a memory
  // operand, where an immediate would take an instruction (and a register) of its own. On
  // AArch64 an exclusive-or takes no memory operand, and the load would be repeated on every
  // trip of a loop; an immediate is built once, outside the loop, in a register.
  Value* sig_operand(IRBuilder<>& b, uint64_t value) {
    if (arch_ == Triple::aarch64) return b.getInt64(value);
    return b.CreateLoad(i64_, sig_constant(value));
  }

  // A signature constant kept in memory, for sig_operand.
  GlobalVariable* sig_constant(uint64_t value) {
    GlobalVariable*& g = sig_constants_[value];
    if (g == nullptr) {
      g = new GlobalVariable(m_, i64_, true, GlobalValue::PrivateLinkage,
                             ConstantInt::get(i64_, value), "zev.sig");
      g->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
      g->setAlignment(Align(8));
      g->setExternallyInitialized(true);  // read-only data that is not folded into immediates
    }
    return g;
  }

  // Folds what the placement left constant (a delta of 0 written back, a test of a known
  // value), and drops the write-backs that change nothing.
  void tidy(Function& f, const DenseSet<Instruction*>& original) {
    const SimplifyQuery q(m_.getDataLayout());
    bool changed = true;
    while (changed) {
      changed = false;
      for (BasicBlock& bb : f) {
        for (Instruction& i : make_early_inc_range(bb)) {
          if (original.contains(&i) || i.mayHaveSideEffects() || i.isTerminator() ||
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
    for (Constant* g : {fuel_, sig_}) {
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
    NumWriteBacksSkipped += dead.size();
    for (StoreInst* st : dead) st->eraseFromParent();
  }

  // The pending delta goes into the thread-locals and starts again from 0.
  void flush(Instruction* before, AllocaInst* fuel, AllocaInst* sig) {
    IRBuilder<> b(before);
    profile_add(b, fuel);
    b.CreateStore(b.CreateAdd(b.CreateLoad(i64_, fuel_), b.CreateLoad(i64_, fuel)), fuel_);
    b.CreateStore(b.CreateXor(b.CreateLoad(i64_, sig_), b.CreateLoad(i64_, sig)), sig_);
    b.CreateStore(b.getInt64(0), fuel);
    b.CreateStore(b.getInt64(0), sig);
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

  // The commit, inline: what __commit_tls does, on the thread-locals plus the pending delta.
  //
  //   fuel = tls_fuel + delta_fuel; sig = tls_sig ^ delta_sig
  //   if (fuel >= 1) {                        // known (`positive`) when every path since the
  //     if (fetch_sub(__fuel_remaining, fuel) - fuel < 0) {   // last call charges a block:
  //       tls_fuel = fuel; tls_sig = sig;     // pending fuel is never negative (only counts
  //       __zev_fuel_exhausted();             // are added to it, and a commit clears it)
  //     }
  //   }
  //   if (sig != 0) fetch_xor(__runtime_signature, sig)   // the test only where not `positive`
  //   tls_fuel = 0; tls_sig = 0               // (fuel was 0 if it was not at least 1)
  //
  // Relaxed atomics on hidden aliases of the counters, in the order __commit_tls has them (the
  // fuel subtraction and its test, then the fold of the signature); the report of an exhausted
  // budget is out of line and cold, so the common path needs no call (and a leaf function no
  // frame).
  void insert_commit(Instruction* at, AllocaInst* fuel, AllocaInst* sig, bool positive) {
    ++NumCommits;
    if (positive) ++NumCommitsCharged;
    MDBuilder md(ctx_);
    IRBuilder<> b(at);
    // Before the budget's test, so that a run ended by it has its last charge in the profile too.
    profile_add(b, fuel);
    Value* f = b.CreateAdd(b.CreateLoad(i64_, fuel_), b.CreateLoad(i64_, fuel));
    Value* s = b.CreateXor(b.CreateLoad(i64_, sig_), b.CreateLoad(i64_, sig));
    if (positive) {
      charge_budget(at, f, s, md);
    } else {
      Value* any = b.CreateICmpSGT(f, b.getInt64(0));
      Instruction* then =
          SplitBlockAndInsertIfThen(any, at, false, md.createBranchWeights(1000, 1));
      charge_budget(then, f, s, md);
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
    if (exclusive_loops(*at->getFunction())) {
      exclusive_update(fb, "eor", signature_, s);
    } else {
      fb.CreateAtomicRMW(AtomicRMWInst::Xor, signature_, s, MaybeAlign(8),
                         AtomicOrdering::Monotonic);
    }
    // Either way both accumulators are 0 now: when nothing was charged the fuel held 0 already
    // (pending fuel is never negative), so no value has to be carried past the tests. The two
    // stores are adjacent, and AArch64 makes them one `stp xzr, xzr` (the thread-locals are the
    // two halves of one block).
    IRBuilder<> eb(at);
    eb.CreateStore(eb.getInt64(0), fuel_);
    eb.CreateStore(eb.getInt64(0), sig_);
  }

  // Subtracts the pending fuel from the budget and reports an exhausted one; returns the block
  // in which the builder's code continues.
  BasicBlock* charge_budget(Instruction* at, Value* f, Value* s, MDBuilder& md) {
    if (arch_ == Triple::x86_64) {
      // On x86-64 the subtraction itself sets the sign of the resulting budget: a locked `sub`
      // and a jump on its sign flag, in place of an exchange-and-add of the negated amount and
      // a comparison (code generation folds the flags of an atomic operation only for a
      // constant operand). The same relaxed read-modify-write, the same test.
      BasicBlock* head = at->getParent();
      BasicBlock* cont = head->splitBasicBlock(at);
      BasicBlock* report = BasicBlock::Create(ctx_, "", head->getParent(), cont);
      head->getTerminator()->eraseFromParent();
      Type* i8p = Type::getInt8PtrTy(ctx_);
      FunctionType* type =
          FunctionType::get(Type::getVoidTy(ctx_), {fuel_remaining_->getType(), i64_, i8p}, false);
      // `jl` (sign differs from overflow): the true difference is below 0, also where the
      // subtraction wraps (a budget near INT64_MIN).
      InlineAsm* sub = InlineAsm::get(type, "lock subq $1, $0\n\tjl ${2:l}",
                                      "*m,r,i,~{cc},~{memory},~{dirflag},~{fpsr},~{flags}", true);
      IRBuilder<> hb(head);
      CallBrInst* call = hb.CreateCallBr(type, sub, cont, {report},
                                         {fuel_remaining_, f, BlockAddress::get(report)});
      call->addParamAttr(0, Attribute::get(ctx_, Attribute::ElementType, i64_));
      IRBuilder<> rb(report);
      report_exhausted(rb, at, f, s);
      return cont;
    }
    IRBuilder<> b(at);
    Value* exhausted;
    // Exhausted when the budget before was less than the amount: the true difference is below
    // 0, also where the 64-bit subtraction wraps (a budget near INT64_MIN).
    if (exclusive_loops(*at->getFunction())) {
      exhausted = b.CreateICmpSLT(exclusive_subtract(b, fuel_remaining_, f), f);
    } else {
      Value* old = b.CreateAtomicRMW(AtomicRMWInst::Sub, fuel_remaining_, f, MaybeAlign(8),
                                     AtomicOrdering::Monotonic);
      exhausted = b.CreateICmpSLT(old, f);
    }
    Instruction* report =
        SplitBlockAndInsertIfThen(exhausted, at, true, md.createBranchWeights(1, 1u << 20));
    IRBuilder<> rb(report);
    report_exhausted(rb, at, f, s);
    report->eraseFromParent();
    return at->getParent();
  }

  // On AArch64 without the LSE atomics (the baseline v8.0 that compilers target by default),
  // atomic read-modify-writes become calls of out-of-line helpers that pick LSE or an exclusive
  // loop at run time: two calls in every commit, and with them a frame in every leaf function.
  // There the commit's two updates are written as inline exclusive load/store loops instead,
  // relaxed like the atomic operations they stand for. Where the function may use LSE (+lse, or
  // an architecture from v8.1 on) the atomic operations stay, and become single instructions.
  bool exclusive_loops(const Function& f) const {
    if (arch_ != Triple::aarch64) return false;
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

  // `counter op= value` as one exclusive load/store loop; returns the counter's new value.
  Value* exclusive_update(IRBuilder<>& b, const char* op, Constant* counter, Value* value) {
    StructType* result = StructType::get(i64_, b.getInt32Ty());
    FunctionType* type = FunctionType::get(result, {counter->getType(), i64_}, false);
    std::string text = std::string("1:\n\tldxr $0, [$2]\n\t") + op +
                       " $0, $0, $3\n\tstxr ${1:w}, $0, [$2]\n\tcbnz ${1:w}, 1b";
    InlineAsm* loop = InlineAsm::get(type, text, "=&r,=&r,r,r,~{memory}", true);
    return b.CreateExtractValue(b.CreateCall(type, loop, {counter, value}), 0);
  }

  // `counter -= value` as one exclusive load/store loop; returns the counter's value before.
  Value* exclusive_subtract(IRBuilder<>& b, Constant* counter, Value* value) {
    StructType* result = StructType::get(i64_, i64_, b.getInt32Ty());
    FunctionType* type = FunctionType::get(result, {counter->getType(), i64_}, false);
    InlineAsm* loop = InlineAsm::get(
        type, "1:\n\tldxr $0, [$3]\n\tsub $1, $0, $4\n\tstxr ${2:w}, $1, [$3]\n\tcbnz ${2:w}, 1b",
        "=&r,=&r,=&r,r,r,~{memory}", true);
    return b.CreateExtractValue(b.CreateCall(type, loop, {counter, value}), 0);
  }

  // An exhausted budget: the thread-locals get the pending values, then the report.
  void report_exhausted(IRBuilder<>& rb, Instruction* at, Value* f, Value* s) {
    rb.CreateStore(f, fuel_);
    rb.CreateStore(s, sig_);
    // The report never returns. It is reached by a jump (a tail call taking the function's own
    // return type, then a `ret` that never runs), so that the function needs no frame of its
    // own for it: a leaf function stays a leaf.
    Type* ret = at->getFunction()->getReturnType();
    FunctionType* type = FunctionType::get(ret, false);
    CallInst* call =
        rb.CreateCall(type, ConstantExpr::getBitCast(exhausted_, PointerType::getUnqual(type)));
    call->setTailCall();
    call->addFnAttr(Attribute::Cold);
    if (ret->isVoidTy()) {
      rb.CreateRetVoid();
    } else {
      rb.CreateRet(call);
    }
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
    ++NumHeapSites;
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
        // A shrink to 0 bytes is a release: it raises no peak.
        IRBuilder<> p = guarded(g.GetInsertBlock()->getTerminator(),
                                g.CreateICmpNE(new_size, g.getInt64(0)));
        raise_peak(p, old);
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
  const Triple::ArchType arch_;  // the module's target architecture
  LLVMContext& ctx_;
  Type* i64_;
  GlobalVariable* accumulators_;
  Constant* fuel_;
  Constant* sig_;
  GlobalVariable* curr_;
  GlobalVariable* total_;
  GlobalVariable* max_;
  Function* commit_;
  GlobalVariable* fuel_remaining_;
  GlobalVariable* signature_;
  Function* exhausted_;
  Placement placement_;
  const bool profile_;          // the profile form: a counter per function (Profile, above)
  GlobalVariable* profile_record_ = nullptr;  // the function being metered's, in the profile form
  Constant* profile_fuel_ = nullptr;          // its first field, the function's fuel
  std::vector<std::pair<Function*, GlobalVariable*>> profile_records_;
  DenseMap<uint64_t, GlobalVariable*> sig_constants_;
  DenseMap<const Value*, GlobalVariable*> held_;  // check_unit: local slots holding a global's address
};

// The plugin is built twice from this file: the metering step itself, and with
// ZEV_METERING_REFERENCE_PLACEMENT the reference placement that tests compare it against. Either
// one meters clang's output at the end of its pipeline in its own placement, and names both
// placements for `opt -passes=`: zev-metering and zev-metering-reference.
#ifdef ZEV_METERING_REFERENCE_PLACEMENT
constexpr Placement kPlacement = Placement::Reference;
constexpr const char* kPluginName = "zev-metering-reference";
constexpr bool kProfile = false;
#elif defined(ZEV_METERING_PROFILE)
constexpr Placement kPlacement = Placement::Optimised;
constexpr const char* kPluginName = "zev-metering-profile";
constexpr bool kProfile = true;
#else
constexpr Placement kPlacement = Placement::Optimised;
constexpr const char* kPluginName = "zev-metering";
constexpr bool kProfile = false;
#endif

// The check of the definitions in the device layer's namespace (check_layer_definitions), at the
// start of the pipeline.
struct LayerDefinitionsPass : PassInfoMixin<LayerDefinitionsPass> {
  PreservedAnalyses run(Module& m, ModuleAnalysisManager&) {
    check_layer_definitions(m);
    return PreservedAnalyses::all();
  }
  static bool isRequired() { return true; }
};

struct MeteringPass : PassInfoMixin<MeteringPass> {
  explicit MeteringPass(Placement placement, bool profile = false, bool stats = false)
      : placement(placement), profile(profile), stats(stats) {}
  PreservedAnalyses run(Module& m, ModuleAnalysisManager& mam) {
    auto& fam = mam.getResult<FunctionAnalysisManagerModuleProxy>(m).getManager();
    bool changed = Metering(m, placement, profile).run(fam);
    if (stats) print_statistics(errs());
    return changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
  }
  static bool isRequired() { return true; }
  Placement placement;
  bool profile;  // the profile form: a counter per function
  bool stats;    // print the statistics after the run
};

}  // namespace

extern "C" LLVM_ATTRIBUTE_WEAK PassPluginLibraryInfo llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, kPluginName, "1", [](PassBuilder& pb) {
            pb.registerPipelineStartEPCallback([](ModulePassManager& mpm, OptimizationLevel) {
              mpm.addPass(LayerDefinitionsPass());
            });
            pb.registerOptimizerLastEPCallback([](ModulePassManager& mpm, OptimizationLevel) {
              mpm.addPass(MeteringPass(kPlacement, kProfile));
            });
            pb.registerPipelineParsingCallback(
                [](StringRef name, ModulePassManager& mpm, ArrayRef<PassBuilder::PipelineElement>) {
                  // zev-metering, zev-metering-reference, zev-metering-profile, each also
                  // with <stats>.
                  bool stats = name.consume_back("<stats>");
                  if (name == "zev-metering" || name == "zev-metering-profile") {
                    mpm.addPass(
                        MeteringPass(Placement::Optimised, name == "zev-metering-profile", stats));
                    return true;
                  }
                  if (name == "zev-metering-reference") {
                    mpm.addPass(MeteringPass(Placement::Reference, false, stats));
                    return true;
                  }
                  return false;
                });
          }};
}
