// The unit's records and linkage (UnitRecords.h).
//
// Linking. Inline and template functions are emitted in every unit that uses them and the linker
// would keep any one copy. A metered copy must not be swapped for an unmetered one (or the other
// way round), so every mergeable function this pass meters (linkonce, linkonce_odr,
// available_externally) becomes internal to its unit, and so do the mergeable vtables and aliases
// that refer to such functions. weak_odr definitions (explicit instantiations) keep their linkage:
// other units may rely on finding them.
#include "Statistics.h"
#include "UnitRecords.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/IR/GlobalAlias.h"
#include "llvm/Transforms/Utils/ModuleUtils.h"

namespace zev::metering::pass {

bool is_mergeable(GlobalValue::LinkageTypes l) {
  return l == GlobalValue::LinkOnceAnyLinkage || l == GlobalValue::LinkOnceODRLinkage ||
         l == GlobalValue::AvailableExternallyLinkage;
}

void internalize_mergeable(Module& m, const std::vector<Function*>& metered) {
  SmallPtrSet<const Function*, 32> internalized;
  for (Function* f : metered) {
    if (!is_mergeable(f->getLinkage())) continue;
    f->setLinkage(GlobalValue::InternalLinkage);
    f->setVisibility(GlobalValue::DefaultVisibility);
    f->setComdat(nullptr);
    f->setDSOLocal(true);
    internalized.insert(f);
    ++NumFunctionsInternalized;
  }
  if (internalized.empty()) return;
  for (GlobalAlias& a : m.aliases()) {
    if (!is_mergeable(a.getLinkage()) && a.getLinkage() != GlobalValue::WeakODRLinkage) continue;
    auto* target = dyn_cast<Function>(a.getAliaseeObject());
    if (target == nullptr || !internalized.contains(target)) continue;
    a.setLinkage(GlobalValue::InternalLinkage);
    a.setVisibility(GlobalValue::DefaultVisibility);
    a.setDSOLocal(true);
  }
  // A mergeable vtable could be replaced by another unit's copy that points at unmetered
  // functions; each unit keeps its own.
  for (GlobalVariable& g : m.globals()) {
    StringRef n = g.getName();
    if (!g.hasInitializer() || !is_mergeable(g.getLinkage())) continue;
    if (!n.startswith("_ZTV") && !n.startswith("_ZTT")) continue;
    g.setLinkage(GlobalValue::InternalLinkage);
    g.setVisibility(GlobalValue::DefaultVisibility);
    g.setComdat(nullptr);
    g.setDSOLocal(true);
  }
}

// The record of what this unit metered: for every metered function, an 8-byte entry in the
// section `zev_metered` holding the function's address relative to the entry itself (resolved
// when the module is linked, so it needs no relocation at load). The module audit reads it to
// tell metered code from unmetered code by address, not by name. An entry for a function in a
// comdat group shares the group, so it goes wherever the linker's chosen copy goes.
void record_metered(Module& m, const std::vector<Function*>& metered) {
  Type* i64 = Type::getInt64Ty(m.getContext());
  std::vector<GlobalValue*> records;
  for (Function* f : metered) {
    if (f->isDeclaration()) continue;
    // A private alias: the function itself may be exported, and a reference to an exported
    // (preemptible) symbol would need a relocation at load.
    auto* alias = GlobalAlias::create(f->getValueType(), f->getAddressSpace(),
                                      GlobalValue::PrivateLinkage, "zev.metered.fn", f, &m);
    auto* record =
        new GlobalVariable(m, i64, true, GlobalValue::PrivateLinkage, nullptr, "zev.metered");
    record->setSection("zev_metered");
    record->setAlignment(Align(8));
    if (f->hasComdat()) record->setComdat(f->getComdat());
    record->setInitializer(ConstantExpr::getSub(ConstantExpr::getPtrToInt(alias, i64),
                                                ConstantExpr::getPtrToInt(record, i64)));
    records.push_back(record);
  }
  if (!records.empty()) appendToCompilerUsed(m, records);
}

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
Constant* ProfileRecords::add(Function& f) {
  LLVMContext& ctx = m_.getContext();
  Type* i64 = Type::getInt64Ty(ctx);
  Constant* name = ConstantDataArray::getString(ctx, f.getName());
  auto* text = new GlobalVariable(m_, name->getType(), true, GlobalValue::PrivateLinkage, name,
                                  "zev.profile.name");
  text->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
  text->setAlignment(Align(1));
  auto* type = StructType::get(i64, i64);
  auto* record =
      new GlobalVariable(m_, type, false, GlobalValue::PrivateLinkage, nullptr, "zev.profile");
  record->setSection("zev_profile");
  record->setAlignment(Align(8));
  // The record goes into the function's comdat group, if it keeps one (set_comdats).
  records_.push_back({&f, record});
  Constant* second[] = {ConstantInt::get(Type::getInt32Ty(ctx), 0),
                        ConstantInt::get(Type::getInt32Ty(ctx), 1)};
  Constant* at = ConstantExpr::getInBoundsGetElementPtr(type, record, second);
  record->setInitializer(ConstantStruct::get(
      type, {ConstantInt::get(i64, 0), ConstantExpr::getSub(ConstantExpr::getPtrToInt(text, i64),
                                                            ConstantExpr::getPtrToInt(at, i64))}));
  GlobalValue* used[] = {record};
  appendToCompilerUsed(m_, used);
  Constant* first[] = {ConstantInt::get(Type::getInt32Ty(ctx), 0),
                       ConstantInt::get(Type::getInt32Ty(ctx), 0)};
  return ConstantExpr::getInBoundsGetElementPtr(type, record, first);
}

void ProfileRecords::set_comdats() {
  for (auto& [f, record] : records_) {
    if (f->hasComdat()) record->setComdat(f->getComdat());
  }
}

}  // namespace zev::metering::pass
