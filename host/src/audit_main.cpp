// zev-module-audit MODULE.so: the module audit on its own, a tool for the build machine that the
// CMake step of a metered module runs after every link (zev-host audit is the same check).
//
//   zev-module-audit [--remove-failing] [--allow LIST]... MODULE.so
//
// LIST: the functions a module carries unmetered by design (audit.hpp). --remove-failing
// deletes a module with findings, so that the build that made it makes it again (and fails
// again) rather than keeping the failing library as up to date.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "audit.hpp"

int main(int argc, char** argv) {
  bool remove_failing = false;
  std::vector<std::string> allowed;
  std::string module;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--remove-failing") {
      remove_failing = true;
    } else if (a == "--allow" && i + 1 < argc) {
      allowed.push_back(argv[++i]);
    } else if (a == "--help" || a == "-h" || !module.empty() || a.rfind("--", 0) == 0) {
      std::cerr << "usage: zev-module-audit [--remove-failing] [--allow LIST]... MODULE.so\n"
                   "Prints each function of a metered module that breaks a rule of the metering "
                   "and exits 1 if there is one, 0 if the module is clean.\n";
      return a == "--help" || a == "-h" ? 0 : 2;
    } else {
      module = a;
    }
  }
  if (module.empty()) {
    std::cerr << "zev-module-audit: no module given (see --help)\n";
    return 2;
  }
  int status = zev::host::run_audit(module, allowed, std::cout, std::cerr);
  if (status == 1 && remove_failing) std::remove(module.c_str());
  return status;
}
