// The module audit on built modules: the project's metered fixtures are clean; a module with
// unmetered code of its own linked in is refused, each function with the rule it breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "audit.hpp"

namespace {

using zev::host::audit_module;
using zev::host::AuditReport;

const std::vector<std::string> kAllowed = {UNMETERED_PARTS, SANITIZER_PARTS};

bool has(const AuditReport& r, const std::string& symbol, const std::string& rule_part) {
  return std::any_of(r.findings.begin(), r.findings.end(), [&](const zev::host::AuditFinding& f) {
    return f.symbol == symbol && f.rule.find(rule_part) != std::string::npos;
  });
}

std::string listing(const AuditReport& r) {
  std::string out;
  for (const auto& f : r.findings) out += f.symbol + ": " + f.rule + "\n";
  return out;
}

TEST(Audit, ModulesOfMeteredCodeAreClean) {
  for (const char* module : {CLEAN_MODULE, CLEAN_MODULE_REFERENCE}) {
    AuditReport r = audit_module(module, kAllowed);
    EXPECT_TRUE(r.findings.empty()) << module << "\n" << listing(r);
    EXPECT_GT(r.metered_functions, 5u) << module;
    EXPECT_GT(r.functions, r.metered_functions) << module;
  }
}

TEST(Audit, FindsUnmeteredCodeOfTheModulesOwnEachWithItsRule) {
  AuditReport r = audit_module(FOREIGN_MODULE, kAllowed);
  const std::pair<const char*, const char*> expected[] = {
      {"__zev_work", "reserved for the metering runtime"},
      {"__zev_work", "unmetered code"},
      {"_ZL15foreign_at_loadv", "runs when the module is loaded"},
      {"_ZL15foreign_at_loadv", "unmetered code"},
      {"strnlen", "C library routine that metered code calls as a leaf"},
      {"fx_foreign_work", "unmetered code"},
      // A name of the C++ runtime's does not make a function part of it.
      {"_ZL16get_adjusted_ptrPKSt9type_infoS1_PPv", "unmetered code"},
  };
  for (const auto& [symbol, rule] : expected) {
    EXPECT_TRUE(has(r, symbol, rule)) << symbol << ": " << rule << "\n" << listing(r);
  }
  // The metered part of the same module passes.
  for (const auto& f : r.findings) EXPECT_EQ(f.symbol.rfind("fx_end_", 0), std::string::npos) << f.symbol;
}

TEST(Audit, AnUnmeteredObjectCannotPassForMeteredCodeByItsNames) {
  // The fixture links one unmetered unit beside metered ones; the same inline function is in
  // both (fx_metered_side and fx_unmetered_side call it).
  AuditReport r = audit_module(FIXTURE_MODULE, kAllowed);
  for (const char* symbol : {"fx_unmetered_side", "fx_raw_add_pending", "fx_raw_catch"}) {
    EXPECT_TRUE(has(r, symbol, "unmetered code")) << symbol << "\n" << listing(r);
  }
  EXPECT_FALSE(has(r, "fx_metered_side", "unmetered code")) << listing(r);
}

TEST(Audit, PrintsEachFindingAndExitsWithItsStatus) {
  std::ostringstream out, err;
  EXPECT_EQ(zev::host::run_audit(FOREIGN_MODULE, kAllowed, out, err), 1);
  EXPECT_NE(out.str().find("__zev_work: defines a name reserved for the metering runtime\n"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find(" findings\n"), std::string::npos) << out.str();
  std::ostringstream clean;
  EXPECT_EQ(zev::host::run_audit(CLEAN_MODULE, kAllowed, clean, err), 0);
  EXPECT_NE(clean.str().find(": clean ("), std::string::npos) << clean.str();
  std::ostringstream none;
  EXPECT_EQ(zev::host::run_audit(UNMETERED_PARTS, kAllowed, none, err), 2);  // not an ELF file
  EXPECT_EQ(zev::host::run_audit(CLEAN_MODULE, {"/nonexistent/list"}, none, err), 2);
}

}  // namespace
