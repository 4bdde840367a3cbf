// The refusals: what metered code may not do. Each refusal is an error of the compilation that
// names the construct and where it is. Everything refused here is a way of getting work done, or
// of moving the counters, without paying; metering/README.md (the threat model) gives the reason
// for each.
#include <string>
#include <vector>

#include "Plan.h"
#include "Refusals.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringMap.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/IntrinsicInst.h"
#include "zev/metering_rules.hpp"

namespace zev::metering::pass {

namespace {

namespace rules = zev::metering::rules;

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

}  // namespace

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

namespace {

bool is_metering_counter(StringRef n) {
  for (const char* c : rules::kMeteringCounters) {
    if (n == c) return true;
  }
  return is_runtime_name(n);
}

// The checks of a unit's code, over its globals and the instructions of its functions.
class UnitChecks {
 public:
  explicit UnitChecks(Module& m) : m_(m) {}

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

  Module& m_;
  DenseMap<const Value*, GlobalVariable*> held_;  // local slots holding a global's address
};

}  // namespace

void check_unit(Module& m) { UnitChecks(m).check_unit(); }

}  // namespace zev::metering::pass
