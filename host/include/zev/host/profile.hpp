// The profile form of a module (built with zev_add_metered_module(... PROFILE)): its fuel by
// function, read from the records that the metering step's profile plugin puts in the section
// `zev_profile` (metering/pass/UnitRecords.cpp, ProfileRecords).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zev/host/module.hpp"

namespace zev::host {

struct FunctionFuel {
  std::string name;
  std::uint64_t fuel = 0;
};

// The records of a loaded module, one per metered function (names mangled), in the order of the
// section; an empty list when the module has no profile records (it is not a profile form).
// Throws std::runtime_error when the module's file cannot be read or a record points outside
// the module.
std::vector<FunctionFuel> read_profile(const LoadedModule& module);

struct FunctionShare {
  std::string name;  // demangled
  std::uint64_t fuel = 0;
  double share = 0;  // of the fuel used
};

// The profile of a run that used `fuel_used`: the functions by self fuel, highest first, names
// demangled (functions of the same name in several units are one entry, those that charged
// nothing are left out), each with its share of the fuel used; fuel that no record holds (code
// linked prebuilt, not in the profile form) is one entry "(not profiled)".
std::vector<FunctionShare> fuel_by_function(const LoadedModule& module, std::int64_t fuel_used);

}  // namespace zev::host
