// What a metered unit records about itself for the link and the module audit: the list of its
// metered functions, the linkage that keeps their copies apart from other units', and, in the
// profile form, a fuel record per function.
#pragma once

#include <utility>
#include <vector>

#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/Module.h"

namespace zev::metering::pass {
using namespace llvm;

// Whether a definition of this linkage is one that other units may carry a copy of and that the
// linker may take from any of them (linkonce, linkonce_odr, available_externally): such a metered
// function is made internal to its unit (internalize_mergeable).
bool is_mergeable(GlobalValue::LinkageTypes l);

// Takes the functions metered; gives each mergeable one (linkonce, linkonce_odr,
// available_externally) internal linkage, and so the mergeable vtables and aliases that refer to
// such functions, so that which copy runs does not depend on link order.
void internalize_mergeable(Module& m, const std::vector<Function*>& metered);

// Takes the functions metered; gives the unit's entries for them in the section `zev_metered`.
void record_metered(Module& m, const std::vector<Function*>& metered);

// The profile form's records, one per metered function in the section `zev_profile`.
class ProfileRecords {
 public:
  explicit ProfileRecords(Module& m) : m_(m) {}
  // Makes the function's record; gives its fuel counter.
  Constant* add(Function& f);
  // Once the mergeable functions are internal: a record shares its function's comdat group,
  // so that it goes wherever the linker's chosen copy goes.
  void set_comdats();

 private:
  Module& m_;
  std::vector<std::pair<Function*, GlobalVariable*>> records_;
};

}  // namespace zev::metering::pass
