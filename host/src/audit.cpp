/*
 * Checks a built shared library function by function: each one in its symbol table must be
 * recorded as metered or match a list of parts allowed to stay unmetered. audit_module reads those
 * lists and the library's ELF bytes, collects the functions and the metered addresses, then
 * applies the name rules to each function and the load and unload rules to the code pointer
 * arrays. The library is read as a file and never loaded, so none of its code runs during the
 * audit. Broken rules become findings, while input that cannot be read throws AuditError.
 * run_audit prints the result and turns it into an exit status.
 */
#include "audit.hpp"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "zev/metering_rules.hpp"

namespace zev::host {
namespace {

namespace rules = zev::metering::rules;

constexpr const char* kUnmetered =
    "unmetered code: not recorded as metered by the metering step, and not part of the metering "
    "runtime, the device layer or the C++ runtime";
constexpr const char* kReserved = "defines a name reserved for the metering runtime";
constexpr const char* kLeaf =
    "defines a C library routine that metered code calls as a leaf (it is not one here)";
constexpr const char* kAtLoad =
    "runs when the module is loaded (.init_array): a module runs no code of its own at load";
constexpr const char* kAtUnload =
    "runs when the module is unloaded or the process exits (.fini_array)";
constexpr const char* kMeteredSection = "zev_metered";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A name that does not demangle comes back unchanged, which run_audit relies on to print a second
// form only when there is one. The demangler's buffer comes from malloc, hence std::free.
std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : name;
}

bool is_leaf_name(std::string_view n) {
  for (const char* l : rules::kLeafRoutines) {
    if (n == l) return true;
  }
  for (const char* l : rules::kLeafMathRoutines) {
    std::string_view base(l);
    if (n == base) return true;
    // Math routines also match in their float and long double forms: an entry "sin" covers "sinf"
    // and "sinl", but not "sinh".
    if (n.size() == base.size() + 1 && starts_with(n, base) && (n.back() == 'f' || n.back() == 'l'))
      return true;
  }
  return false;
}

bool is_runtime_function(std::string_view n) {
  for (const char* r : rules::kRuntimeFunctions) {
    if (n == r) return true;
  }
  return false;
}

bool is_reserved(std::string_view n) {
  for (const char* p : rules::kRuntimePrefixes) {
    if (starts_with(n, p)) return true;
  }
  return false;
}

// Functions of the parts a module carries unmetered, by name and size.
class Allowed {
 public:
  // A list is pairs of words separated by white space, a name and a size. A prefix entry needs its
  // second word too, though the size is then ignored. A name may appear with several sizes.
  explicit Allowed(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      std::ifstream in(file);
      if (!in) throw AuditError("cannot read the list of unmetered parts " + file);
      std::string name, size;
      while (in >> name >> size) {
        // `prefix*`: every name that starts so (the sanitizers' check routines, which the
        // compiler adds to an instrumented module).
        if (!name.empty() && name.back() == '*') {
          prefixes_.push_back(name.substr(0, name.size() - 1));
        } else {
          sizes_[name].insert(size);
        }
      }
    }
  }

  // Sizes are compared as text in lower-case hexadecimal without "0x": a function of 26 bytes
  // matches the list entry "1a". A size of "*" accepts the name at any size.
  bool contains(const std::string& name, std::uint64_t size) const {
    for (const std::string& p : prefixes_) {
      if (starts_with(name, p)) return true;
    }
    auto it = sizes_.find(name);
    if (it == sizes_.end()) return false;
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(size));
    return it->second.count(hex) != 0 || it->second.count("*") != 0;
  }

 private:
  std::map<std::string, std::set<std::string>> sizes_;
  std::vector<std::string> prefixes_;
};

class Elf {
 public:
  explicit Elf(const std::string& path) : path_(path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw AuditError("cannot read " + path);
    bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The length is tested first, so that the identification bytes read after it are inside the
    // file.
    if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0 ||
        bytes_[EI_CLASS] != ELFCLASS64 || bytes_[EI_DATA] != ELFDATA2LSB) {
      throw AuditError(path + " is not a 64-bit little-endian ELF file");
    }
    header_ = at<Elf64_Ehdr>(0);
    if (header_.e_type != ET_DYN) throw AuditError(path + " is not a shared library");
    for (unsigned i = 0; i < header_.e_shnum; ++i) {
      sections_.push_back(at<Elf64_Shdr>(header_.e_shoff + i * sizeof(Elf64_Shdr)));
    }
  }

  // Every structure is read through here, so an offset taken from the file cannot lead outside it.
  // The room left is found by subtraction after the first test, because offset + sizeof(T) could
  // wrap around. With 100 bytes, offset 96 and an 8-byte T, 4 < 8 throws. The copy avoids any
  // demand on alignment.
  template <class T>
  T at(std::uint64_t offset) const {
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) {
      throw AuditError(path_ + " is truncated or malformed");
    }
    T v;
    std::memcpy(&v, bytes_.data() + offset, sizeof(T));
    return v;
  }

  // The pointer returned leads into sections_, so it is valid only while this Elf lives.
  const Elf64_Shdr* section(std::string_view name) const {
    if (header_.e_shstrndx >= sections_.size()) return nullptr;
    const Elf64_Shdr& names = sections_[header_.e_shstrndx];
    for (const Elf64_Shdr& s : sections_) {
      if (string(names, s.sh_name) == name) return &s;
    }
    return nullptr;
  }

  const Elf64_Shdr* section_of_type(std::uint32_t type) const {
    for (const Elf64_Shdr& s : sections_) {
      if (s.sh_type == type) return &s;
    }
    return nullptr;
  }

  // An offset past the end gives an empty string, and a name without a terminator stops at the
  // last byte of the file.
  std::string string(const Elf64_Shdr& table, std::uint64_t offset) const {
    std::uint64_t begin = table.sh_offset + offset;
    if (begin >= bytes_.size()) return {};
    const char* p = reinterpret_cast<const char*>(bytes_.data() + begin);
    return std::string(p, strnlen(p, bytes_.size() - begin));
  }

  const std::vector<Elf64_Shdr>& sections() const { return sections_; }
  std::uint16_t machine() const { return header_.e_machine; }

 private:
  std::string path_;
  std::vector<unsigned char> bytes_;
  Elf64_Ehdr header_{};
  std::vector<Elf64_Shdr> sections_;
};

struct Function {
  std::string name;
  std::uint64_t address;
  std::uint64_t size;
};

struct Symbols {
  // Aliases put several names at one address, so each address holds a list.
  std::map<std::uint64_t, std::vector<Function>> at;  // by address
  std::vector<Function> defined;                      // every defined function
};

Symbols read_functions(const Elf& elf, const Elf64_Shdr& symtab) {
  Symbols out;
  // For a symbol table, sh_link is the section index of its string table.
  if (symtab.sh_link >= elf.sections().size()) return out;
  const Elf64_Shdr& strtab = elf.sections()[symtab.sh_link];
  for (std::uint64_t off = 0; off + sizeof(Elf64_Sym) <= symtab.sh_size; off += sizeof(Elf64_Sym)) {
    auto sym = elf.at<Elf64_Sym>(symtab.sh_offset + off);
    unsigned type = ELF64_ST_TYPE(sym.st_info);
    // Undefined symbols are imports whose code is in another library. An indirect function counts,
    // since its resolver is code of this module.
    if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF) continue;
    Function f{elf.string(strtab, sym.st_name), sym.st_value, sym.st_size};
    // The copy must come before the move below, which empties f.
    out.at[f.address].push_back(f);
    out.defined.push_back(std::move(f));
  }
  return out;
}

// The addresses of an array of code pointers (.init_array, .fini_array): what the dynamic
// relocations put there (relative ones carry the address as addend), or the stored value.
std::vector<std::uint64_t> pointer_array(const Elf& elf, const Elf64_Shdr& array) {
  // Slots are keyed by virtual address, because that is what r_offset holds in a shared library. A
  // 16-byte array at 0x3000 gives slots 0x3000 and 0x3008. A slot that no relocation names keeps
  // its stored value.
  std::map<std::uint64_t, std::uint64_t> slots;
  for (std::uint64_t i = 0; i + 8 <= array.sh_size; i += 8) {
    // A SHT_NOBITS section takes no space in the file, so there is nothing to read.
    slots[array.sh_addr + i] = array.sh_type == SHT_NOBITS ? 0 : elf.at<std::uint64_t>(array.sh_offset + i);
  }
  const Elf64_Shdr* dynsym = elf.section_of_type(SHT_DYNSYM);
  for (const Elf64_Shdr& s : elf.sections()) {
    if (s.sh_type != SHT_RELA) continue;
    for (std::uint64_t off = 0; off + sizeof(Elf64_Rela) <= s.sh_size; off += sizeof(Elf64_Rela)) {
      auto r = elf.at<Elf64_Rela>(s.sh_offset + off);
      auto slot = slots.find(r.r_offset);
      if (slot == slots.end()) continue;
      std::uint64_t value = static_cast<std::uint64_t>(r.r_addend);
      std::uint32_t sym = ELF64_R_SYM(r.r_info);
      // A relocation against a symbol gives the symbol's value plus the addend; symbol 0 means the
      // addend stands alone.
      if (sym != 0 && dynsym != nullptr) {
        value += elf.at<Elf64_Sym>(dynsym->sh_offset + sym * sizeof(Elf64_Sym)).st_value;
      }
      slot->second = value;
    }
  }
  std::vector<std::uint64_t> out;
  for (const auto& [slot, value] : slots) {
    // 0 and -1 are the terminators some start files put at the ends.
    if (value != 0 && value != ~std::uint64_t{0}) out.push_back(value);
  }
  return out;
}

}  // namespace

// Throws AuditError when a list or the module cannot be read or parsed. A missing symbol table is
// a finding instead, and ends the audit early.
AuditReport audit_module(const std::string& path, const std::vector<std::string>& allowed_lists) {
  Allowed allowed(allowed_lists);
  Elf elf(path);
  AuditReport report;
  // The full table is needed rather than the dynamic one, which leaves out local functions.
  const Elf64_Shdr* symtab = elf.section_of_type(SHT_SYMTAB);
  if (symtab == nullptr) {
    report.findings.push_back(
        {"(module)", "has no symbol table, so its code cannot be told apart: do not strip it"});
    return report;
  }
  Symbols symbols = read_functions(elf, *symtab);
  // Counts symbols, not addresses: two aliases of one function count twice, here and in
  // metered_functions.
  report.functions = symbols.defined.size();

  std::set<std::uint64_t> metered;
  if (const Elf64_Shdr* record = elf.section(kMeteredSection)) {
    for (std::uint64_t i = 0; i + 8 <= record->sh_size; i += 8) {
      auto offset = elf.at<std::int64_t>(record->sh_offset + i);
      // Each record is a signed distance from its own place to the function. With the section at
      // 0x5000, i = 8 and a stored -0x4008, the function is at 0x1000. The unsigned sum wraps,
      // which gives the right result for negative distances. sh_addr is used, not sh_offset, to be
      // comparable with symbol addresses.
      metered.insert(record->sh_addr + i + static_cast<std::uint64_t>(offset));
    }
  }

  std::set<std::string> seen;
  auto find = [&](const std::string& symbol, const char* rule) {
    // Local functions of different units can share a name, so a pair of symbol and rule is
    // reported once. The null byte keeps the two parts of the key apart.
    if (seen.insert(symbol + '\0' + rule).second) report.findings.push_back({symbol, rule});
  };
  for (const Function& f : symbols.defined) {
    bool is_metered = metered.count(f.address) != 0;
    if (is_metered) ++report.metered_functions;
    // The runtime's own functions may bear reserved names, but still have to pass the unmetered
    // test below.
    if (is_reserved(f.name) && !is_runtime_function(f.name)) find(f.name, kReserved);
    bool is_allowed = allowed.contains(f.name, f.size);
    // The C++ runtime's own red-black tree steps are the leaf routines metered code calls.
    if (is_leaf_name(f.name) && (is_metered || !is_allowed)) find(f.name, kLeaf);
    if (!is_metered && !is_allowed) find(f.name, kUnmetered);
  }

  // Code run at load and unload: only the start files' and the C++ runtime's, never metered
  // code or code of the module's own.
  auto check_array = [&](const char* section, const char* rule) {
    const Elf64_Shdr* array = elf.section(section);
    if (array == nullptr) return;
    for (std::uint64_t target : pointer_array(elf, *array)) {
      auto it = symbols.at.find(target);
      // A target that is not the start of a known function has no name to look up, so it is
      // reported by its address.
      if (it == symbols.at.end()) {
        find("(address 0x" + [&] {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(target));
          return std::string(buf);
        }() + ")", rule);
        continue;
      }
      // The parts' own (the C++ runtime's, the start files'), never metered code.
      bool ok = metered.count(target) == 0;
      // Every alias at the address must be allowed; one that is not is enough for a finding.
      for (const Function& f : it->second) ok = ok && allowed.contains(f.name, f.size);
      if (!ok) find(it->second.front().name, rule);
    }
  };
  check_array(".init_array", kAtLoad);
  check_array(".preinit_array", kAtLoad);
  check_array(".ctors", kAtLoad);
  check_array(".fini_array", kAtUnload);
  check_array(".dtors", kAtUnload);
  return report;
}

// Returns 0 when there are no findings, 1 when there are some and 2 when the audit could not be
// done. Findings go to `out`, the failure message to `err`.
int run_audit(const std::string& path, const std::vector<std::string>& allowed, std::ostream& out,
              std::ostream& err) {
  AuditReport report;
  try {
    report = audit_module(path, allowed);
  } catch (const AuditError& e) {
    err << "zev-host audit: " << e.what() << "\n";
    return 2;
  }
  for (const AuditFinding& f : report.findings) {
    std::string d = demangled(f.symbol);
    out << f.symbol;
    if (d != f.symbol) out << " (" << d << ")";
    out << ": " << f.rule << "\n";
  }
  if (!report.findings.empty()) {
    out << "zev-host audit: " << path << ": " << report.findings.size() << " finding"
        << (report.findings.size() == 1 ? "" : "s") << "\n";
    return 1;
  }
  out << "zev-host audit: " << path << ": clean (" << report.metered_functions << " of "
      << report.functions << " functions metered, the rest the metering runtime, the device "
      << "layer and the C++ runtime)\n";
  return 0;
}

}  // namespace zev::host
