// The module audit: reads a built metered module (an ELF shared library) and finds what the
// metering step cannot see from the sources: code that is not metered and is not one of the
// parts a module carries unmetered (the metering runtime, the device layer's own code, the
// statically linked C++ runtime), code of the module's own that runs at load or unload, and
// definitions under names that are the metering runtime's or that metered code calls as leaf
// routines of the C library. zev-host audit prints the findings; the CMake step that builds a
// metered module runs it after every link.
#pragma once

#include <cstddef>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zev::host {

struct AuditFinding {
  std::string symbol;  // as in the symbol table (mangled)
  std::string rule;    // what it breaks
};

struct AuditReport {
  std::vector<AuditFinding> findings;
  std::size_t metered_functions = 0;  // functions the metering step recorded as metered
  std::size_t functions = 0;          // function symbols defined in the module
};

// A file that cannot be read or is not a 64-bit little-endian ELF shared library.
struct AuditError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `allowed` names files of the functions a module carries unmetered by design (the metering
// runtime, the device layer, the C++ runtime), one "name size" line each (size in hexadecimal,
// `*` for any; a name ending in `*` is a prefix), as the build writes them
// (metering/cmake/unmetered_parts.sh).
AuditReport audit_module(const std::string& path, const std::vector<std::string>& allowed);

// `audit MODULE`: prints one line per finding ("SYMBOL (demangled): rule") and a summary;
// returns the exit status: 0 when the module is clean, 1 when there are findings, 2 when the
// file or a list cannot be read.
int run_audit(const std::string& path, const std::vector<std::string>& allowed, std::ostream& out,
              std::ostream& err);

}  // namespace zev::host
