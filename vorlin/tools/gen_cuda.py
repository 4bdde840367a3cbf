#!/usr/bin/env python3
"""Generates the device layer's vendor interface from the declaration tables.

Input: vorlin/api/cuda-12.6/functions.tsv and types.tsv (the public C interface of the six NVIDIA
libraries that the device layer opens at run time). Output, under --out:

  vorlin/cuda_types.hpp        our own declarations of every vendor type the signatures name
  vorlin/cuda_status.hpp       code -> identifier tables of the five status enumerations
  vorlin/gen/<lib>_api.hpp     per library: the entry count; for the metered library (cuBLAS) also
                               its signature constants and its charging forwarding wrappers
  internal/vorlin/gen/<lib>_sys.hpp
                               per library, for the layer's own code: the Lib table, entry names,
                               culib(), the unmetered libraries' wrapper declarations
  vorlin/gen/<lib>_sys.cpp     per library: the one-time fill and the forwarding wrappers
  <lib>/result.hpp             the libraries with a `result` rule: their statuses as results
  emulator/<lib>_api.hpp       per library: C prototypes of every entry, for the emulator's sources
  emulator/<lib>_stubs.cpp     per library: a weak "not supported" definition of every entry

Standard library only; the output depends on nothing but the input files.
"""

import argparse
import os
import re
import sys

MASK64 = (1 << 64) - 1

# Per library, as data: namespace, base names searched by the loader (in order), status type,
# the status the emulator's shells return from entries that are not implemented (cuRAND and NVRTC
# have no "not supported" status; the closest in meaning stands in for it), the entries that get
# no free wrapper, and the fuel rule of the metered library (absent: the library is not metered).
#
# Result rule (`result`, for the libraries whose result header is plain enough to generate): how
# a failed status becomes an error value. "plain": an error with the identifier only; "described":
# an error with the library's identifier and description, defined in <lib>/result.cpp; "alias":
# the errors of another library.
#
# Fuel rule: every call of an entry charges `flat`, except the matrix products (`work`: names
# matching the pattern), which charge `rate` per multiply-add of their work, m n k times the batch
# count (or summed over the groups of a grouped call), when every size is positive; a refused or
# empty product charges `flat`. Sums saturate at 2^64 - 1, so no call can wrap the charge round.
LIBRARIES = [
    dict(key="driver", bases=["cuda", "nvcuda"], status="CUresult",
         unsupported="CUDA_ERROR_NOT_SUPPORTED",
         # Device memory is reached only through the memory operations of the layer.
         no_wrapper={
             "cuMemAddressFree", "cuMemAddressReserve", "cuMemAdvise", "cuMemAdvise_v2",
             "cuMemAllocAsync", "cuMemAllocFromPoolAsync", "cuMemAllocHost_v2",
             "cuMemAllocManaged", "cuMemAllocPitch_v2", "cuMemAlloc_v2", "cuMemCreate",
             "cuMemExportToShareableHandle", "cuMemFreeAsync", "cuMemFreeHost", "cuMemFree_v2"}),
    dict(key="runtime", bases=["cudart"], status="cudaError_t",
         unsupported="cudaErrorNotSupported",
         result=dict(kind="described", error="RuntimeError", success="cudaSuccess",
                     name="cudaGetErrorName", text="cudaGetErrorString")),
    dict(key="nvrtc", bases=["nvrtc"], status="nvrtcResult",
         unsupported="NVRTC_ERROR_INTERNAL_ERROR",
         result=dict(kind="plain", error="NvrtcError", success="NVRTC_SUCCESS",
                     table="kNvrtcStatuses")),
    dict(key="cublas", bases=["cublas"], status="cublasStatus_t",
         unsupported="CUBLAS_STATUS_NOT_SUPPORTED",
         fuel=dict(flat=5, rate=5, work=r"^cublas\w*[Gg]emm")),
    dict(key="cublaslt", bases=["cublasLt"], status="cublasStatus_t",
         unsupported="CUBLAS_STATUS_NOT_SUPPORTED",
         # The library reports cuBLAS statuses, so its errors are CublasError values.
         result=dict(kind="alias", of="cublas", error="CublasError")),
    dict(key="curand", bases=["curand"], status="curandStatus_t",
         unsupported="CURAND_STATUS_ARCH_MISMATCH",
         result=dict(kind="plain", error="CurandError", success="CURAND_STATUS_SUCCESS",
                     table="kCurandStatuses")),
]

# Status enumerations whose identifiers the error texts need: table name -> enum tag.
STATUS_ENUMS = [
    ("kDriverStatuses", "enum cudaError_enum"),
    ("kRuntimeStatuses", "enum cudaError"),
    ("kNvrtcStatuses", "enum nvrtcResult"),
    ("kCublasStatuses", "enum cublasStatus_t"),
    ("kCurandStatuses", "enum curandStatus"),
]

# Text-returning entries whose emulator shells answer with the status identifier.
STATUS_TEXT_ENTRIES = {
    "cudaGetErrorName": "kRuntimeStatuses", "cudaGetErrorString": "kRuntimeStatuses",
    "nvrtcGetErrorString": "kNvrtcStatuses",
    "cublasGetStatusName": "kCublasStatuses", "cublasGetStatusString": "kCublasStatuses",
    "cublasLtGetStatusName": "kCublasStatuses", "cublasLtGetStatusString": "kCublasStatuses",
}

# The entry count of each table: the one place that states it. The generator refuses declarations
# (and an API README table) that disagree; the generated kEntryCount carries it to the code.
EXPECTED_COUNTS = {"driver": 437, "runtime": 303, "nvrtc": 21, "cublas": 505, "cublaslt": 44,
                   "curand": 27}

HEADER_NOTE = "// Generated by vorlin/tools/gen_cuda.py from vorlin/api/cuda-12.6; do not edit.\n"


class Param:
    def __init__(self, text):
        m = re.match(r"^(.*?\S)\s*\b(\w+)$", text)
        if not m:
            sys.exit(f"cannot parse parameter '{text}'")
        self.type = m.group(1)
        self.name = m.group(2)

    def decl(self):
        sep = "" if self.type.endswith("*") else " "
        return f"{self.type}{sep}{self.name}"


class Entry:
    def __init__(self, lib, name, ret, params):
        self.lib = lib
        self.name = name
        self.ret = ret
        self.params = [Param(p) for p in params.split("; ")] if params else []

    def param_decls(self):
        return ", ".join(p.decl() for p in self.params) if self.params else "void"

    def param_types(self):
        return ", ".join(p.type for p in self.params) if self.params else "void"

    def args(self):
        return ", ".join(p.name for p in self.params)


def read_tsv(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            rows.append(line.rstrip("\n").split("\t"))
    return rows


def read_entries(api_dir):
    entries = {lib["key"]: [] for lib in LIBRARIES}
    for row in read_tsv(os.path.join(api_dir, "functions.tsv")):
        lib, name, ret, params = row
        if lib not in entries:
            sys.exit(f"unknown library '{lib}' in functions.tsv")
        entries[lib].append(Entry(lib, name, ret, params))
    for key, items in entries.items():
        names = [e.name for e in items]
        if names != sorted(names, key=lambda n: n.encode()) or len(set(names)) != len(names):
            sys.exit(f"entries of {key} are not unique and in byte order")
        if len(items) != EXPECTED_COUNTS[key]:
            sys.exit(f"{key} has {len(items)} entries, expected {EXPECTED_COUNTS[key]}")
    return entries


def check_readme_counts(api_dir):
    """The entry counts that the declarations' README states must be the ones checked here."""
    path = os.path.join(api_dir, "README.md")
    stated = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) >= 3 and cells[0] in EXPECTED_COUNTS and cells[2].isdigit():
                stated[cells[0]] = int(cells[2])
    if stated != EXPECTED_COUNTS:
        sys.exit(f"{path}: the entry counts of its table ({stated}) are not {EXPECTED_COUNTS}")


def signature_constant(name):
    """Fixed 64-bit constant of a metered function: FNV-1a of its name, then a 64-bit mixer."""
    h = 0xCBF29CE484222325
    for b in ("vorlin.cublas." + name).encode():
        h = ((h ^ b) * 0x100000001B3) & MASK64
    h = ((h ^ (h >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    h = ((h ^ (h >> 27)) * 0x94D049BB133111EB) & MASK64
    return h ^ (h >> 31)


# ---------------------------------------------------------------------------------------------
# Types


def emit_types(type_rows):
    tags = {}       # 'struct X' / 'union X' -> kind ('opaque' or 'record')
    enums = []      # (tag, [(name, value)])
    typedefs = {}   # name -> definition
    records = {}    # 'struct X' -> field list text
    order = []      # typedef names and record tags in file order
    for row in type_rows:
        name, kind, definition = row[0], row[1], row[2]
        origin = row[3] if len(row) > 3 else ""
        if origin == "libc":
            continue  # from the C library's own headers
        if kind == "enum":
            values = []
            for item in definition.split(","):
                ident, value = item.split("=")
                values.append((ident, int(value, 0)))
            enums.append((name, values))
        elif kind == "opaque":
            tags[name] = "opaque"
        elif kind == "record":
            tags[name] = "record"
            records[name] = definition
            order.append(name)
        elif kind == "typedef":
            typedefs[name] = definition
            order.append(name)
        else:
            sys.exit(f"unknown type kind '{kind}'")

    def deps(text):
        found = []
        for m in re.finditer(r"\b(struct|union|enum)\s+(\w+)|\b([A-Za-z_]\w*)", text):
            if m.group(1):
                tag = f"{m.group(1)} {m.group(2)}"
                if tag in records:
                    found.append(tag)
            elif m.group(3) in typedefs:
                found.append(m.group(3))
        return found

    emitted, visiting, out = set(), set(), []

    def visit(node):
        if node in emitted:
            return
        if node in visiting:
            sys.exit(f"type cycle at {node}")
        visiting.add(node)
        text = records[node] if node in records else typedefs[node]
        for dep in deps(text):
            if dep != node:
                visit(dep)
        visiting.discard(node)
        emitted.add(node)
        out.append(node)

    for node in order:
        visit(node)

    lines = [HEADER_NOTE,
             "// Our own declarations of the NVIDIA libraries' types, release 12.6, in the global",
             "// namespace under their vendor names: opaque handles, enumerations as 32-bit",
             "// integers, and the few records passed by value. Usable on its own.",
             "#pragma once", "", "#include <cstddef>", "#include <cstdint>", "#include <cstdio>",
             "", "// Structures and unions that the interface passes by pointer or by value."]
    for tag in tags:
        lines.append(f"{tag};")
    lines += ["", "// Enumerations: C enums are passed as 32-bit integers."]
    for tag, values in enums:
        lo = min(v for _, v in values)
        hi = max(v for _, v in values)
        base = "int" if -(1 << 31) <= lo and hi < (1 << 31) else "unsigned int"
        if base == "unsigned int" and (lo < 0 or hi >= (1 << 32)):
            sys.exit(f"{tag} does not fit 32 bits")
        body = ", ".join(f"{n} = {v}" for n, v in values)
        lines.append(f"{tag} : {base} {{ {body} }};")
    lines += ["", "// Type names and records, each after the types it names."]
    for node in out:
        if node in records:
            fields = []
            for field in records[node].split("; "):
                m = re.match(r"^(.*\S)\s+(\w+)$", field)
                ftype, fname = m.group(1), m.group(2)
                arr = re.match(r"^(.*?)\s*(\[\d+\])$", ftype)
                if arr:
                    fields.append(f"{arr.group(1)} {fname}{arr.group(2)};")
                else:
                    fields.append(f"{ftype} {fname};")
            lines.append(f"{node} {{ " + " ".join(fields) + " };")
        else:
            definition = typedefs[node]
            if re.fullmatch(r"(struct|union|enum)\s+" + re.escape(node), definition):
                continue  # the tag already names the type in C++
            lines.append(f"using {node} = {definition};")
    lines.append("")
    return "\n".join(lines)


def emit_status(type_rows):
    enums = {row[0]: row[2] for row in type_rows if row[1] == "enum"}
    lines = [HEADER_NOTE,
             "// Identifiers of the status codes of the NVIDIA libraries, release 12.6, by code.",
             "#pragma once", "", "#include <span>", "", "namespace vorlin::status {", "",
             "struct StatusName {", "  int code;", "  const char* name;", "};", ""]
    for table, tag in STATUS_ENUMS:
        if tag not in enums:
            sys.exit(f"status enumeration {tag} missing")
        seen = {}
        for item in enums[tag].split(","):
            ident, value = item.split("=")
            seen.setdefault(int(value, 0), ident)
        body = ",\n".join(f"    {{{code}, \"{ident}\"}}" for code, ident in sorted(seen.items()))
        lines.append(f"// {tag}, ascending codes.")
        lines.append(f"inline constexpr StatusName {table}[] = {{\n{body}}};")
        lines.append("")
    lines += [
        "// The identifier of code in a table, or nullptr for a code the table does not hold.",
        "constexpr const char* name_of(std::span<const StatusName> table, int code) {",
        "  std::size_t lo = 0, hi = table.size();",
        "  while (lo < hi) {",
        "    std::size_t mid = lo + (hi - lo) / 2;",
        "    if (table[mid].code < code) {",
        "      lo = mid + 1;",
        "    } else {",
        "      hi = mid;",
        "    }",
        "  }",
        "  return lo < table.size() && table[lo].code == code ? table[lo].name : nullptr;",
        "}", "", "}  // namespace vorlin::status", ""]
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# Device layer tables and wrappers


def has_wrapper(lib, entry):
    return entry.name not in lib.get("no_wrapper", ())


def fuel_expression(lib, entry):
    """The charge of one call of a metered entry, as C++ over the call's parameters."""
    rule = lib["fuel"]
    flat = f"{rule['flat']}u"
    if not re.search(rule["work"], entry.name):
        return flat
    params = {p.name: p for p in entry.params}
    rate = f"{rule['rate']}u"
    if all(n in params for n in ("m", "n", "k")):
        batch = "batchCount" if "batchCount" in params else "1"
        return f"::vorlin::cublas::product_fuel(m, n, k, {batch}, {rate}, {flat})"
    if all(n in params for n in ("m_array", "n_array", "k_array", "group_count", "group_size")):
        return (f"::vorlin::cublas::grouped_product_fuel(m_array, n_array, k_array, group_count, "
                f"group_size, {rate}, {flat})")
    sys.exit(f"{entry.name}: a matrix product without m, n, k or their arrays")


def emit_api_header(lib, entries):
    """What code outside the layer may see of a library: its entry count, and for the metered
    library its signature constants and the (charging) forwarding wrappers."""
    key = lib["key"]
    n = len(entries)
    lines = [HEADER_NOTE, f"// The {key} library's entry count"
             + (", signature constants and metered forwarding wrappers." if "fuel" in lib else "."),
             "#pragma once", "", "#include <array>", "#include <cstddef>", "#include <cstdint>", "",
             '#include "vorlin/cuda_types.hpp"', "", f"namespace vorlin::{key}::sys {{", "",
             f"inline constexpr std::size_t kEntryCount = {n};", ""]
    if "fuel" in lib:
        lines += ["// Signature constant of each entry, in byte order of the entry names: folded by",
                  "// XOR into __vorlin_runtime_signature by every call of the entry's wrapper.",
                  "inline constexpr std::array<std::uint64_t, kEntryCount> kSignatures = {"]
        lines += [f"    0x{signature_constant(e.name):016x}ull,  // {e.name}" for e in entries]
        lines += ["};", ""] + wrapper_declarations(lib, entries)
    lines += [f"}}  // namespace vorlin::{key}::sys", ""]
    return "\n".join(lines)


def wrapper_declarations(lib, entries):
    lines = ["// Forwarding wrappers: the vendor's name and signature, arguments and result unchanged."]
    if "fuel" in lib:
        lines.append("// Each charges fuel and folds its signature constant before the call.")
    if lib.get("no_wrapper"):
        lines.append("// Some entries have none; the layer calls them through culib().")
    lines += [f"{e.ret} {e.name}({e.param_decls()});" for e in entries if has_wrapper(lib, e)]
    return lines + [""]


def emit_sys_header(lib, entries):
    """The layer's own view of a library: the table, its fill and every forwarding wrapper."""
    key = lib["key"]
    lines = [HEADER_NOTE,
             f"// The {key} library's entry table and forwarding wrappers, for the device layer's",
             "// own code only (not on the include path of code built outside it).", "#pragma once",
             "", "#include <array>", "#include <cstdint>", "", f'#include "vorlin/gen/{key}_api.hpp"',
             '#include "vorlin/cuda_types.hpp"', "", f"namespace vorlin::{key}::sys {{", "",
             "// Base names searched for the library, in order.",
             f"inline constexpr std::array<const char*, {len(lib['bases'])}> kBaseNames = {{"
             + ", ".join(f'"{b}"' for b in lib["bases"]) + "};", "",
             "// Entry names in byte order: the order of the pointers in Lib.",
             f"inline constexpr std::array<const char*, kEntryCount> kEntryNames = {{"]
    lines += [f'    "{e.name}",' for e in entries]
    lines += ["};", "", "// One pointer per entry, in byte order of the names, then the library handle.",
              "struct Lib {"]
    lines += [f"  {e.ret} (*{e.name})({e.param_decls()});" for e in entries]
    lines += ["  void* handle;", "};", "",
              "static_assert(sizeof(Lib) == (kEntryCount + 1) * sizeof(void*));", "",
              "// Opens the library and resolves every entry: the body of culib()'s one-time fill,",
              "// without the guard. Panics when no candidate opens or an entry is missing.",
              "Lib load_lib();", "",
              "// The process-wide table, filled by the first call that needs it.",
              "const Lib& culib();", ""]
    if "fuel" not in lib:
        lines += wrapper_declarations(lib, entries)
    lines += [f"}}  // namespace vorlin::{key}::sys", ""]
    return "\n".join(lines)


def emit_sys_source(lib, entries):
    key = lib["key"]
    lines = [HEADER_NOTE, f'#include "vorlin/gen/{key}_sys.hpp"', "", "#include <cstring>", "",
             '#include "lib.hpp"'] + (['#include "cublas/fuel.hpp"'] if "fuel" in lib else []) + [
             "", f"namespace vorlin::{key}::sys {{", "namespace {", "",
             "constinit Lib g_lib{};", "constinit ::vorlin::OnceGuard g_guard;", "",
             "void fill() { g_lib = load_lib(); }", "",
             "// One acquire load once the table is complete; the wrappers then tail-call the entry.",
             "inline const Lib& table() {",
             "  if (!g_guard.is_complete()) [[unlikely]] {",
             "    g_guard.run(&fill);", "  }", "  return g_lib;", "}", "",
             "}  // namespace", "",
             "Lib load_lib() {",
             "  void* handle = ::vorlin::open_library(kBaseNames);",
             "  void* slots[kEntryCount + 1];",
             "  ::vorlin::resolve_symbols(handle, kEntryNames, slots);",
             "  slots[kEntryCount] = handle;",
             "  Lib lib;",
             "  std::memcpy(&lib, slots, sizeof lib);",
             "  return lib;", "}", "",
             "const Lib& culib() { return table(); }", ""]
    for i, e in enumerate(entries):
        if not has_wrapper(lib, e):
            continue
        body = []
        if "fuel" in lib:
            body.append(f"  ::vorlin::RTSigFuel::charge({fuel_expression(lib, e)}, kSignatures[{i}]);")
        body.append(f"  return table().{e.name}({e.args()});")
        lines.append(f"{e.ret} {e.name}({e.param_decls()}) {{")
        lines += body
        lines.append("}")
    lines += ["", f"}}  // namespace vorlin::{key}::sys", ""]
    return "\n".join(lines)


def emit_result_header(lib):
    """The statuses of a library as results: its error type, Result, check and with_output."""
    key, rule, status = lib["key"], lib["result"], lib["status"]
    kind, error = rule["kind"], rule["error"]
    lines = [HEADER_NOTE, f"// {key} statuses as results.", "#pragma once", ""]
    if kind == "alias":
        other = rule["of"]
        lines += [f'#include "{other}/result.hpp"', "", f"namespace vorlin::{key}::result {{", "",
                  f"// The library reports {other} statuses: its errors are {error} values.",
                  f"using {other}::result::check;", f"using {other}::result::{error};",
                  f"using {other}::result::Result;", f"using {other}::result::with_output;", "",
                  f"}}  // namespace vorlin::{key}::result", ""]
        return "\n".join(lines)
    lines += ["#include <string>", "", '#include "expected.hpp"', '#include "status_text.hpp"',
              '#include "vorlin/cuda_types.hpp"', ""]
    if kind == "plain":
        lines += ["namespace vorlin {", "template <>", f"struct PlainStatus<{status}> {{",
                  f'  static constexpr const char* kTypeName = "{error}";',
                  f"  static constexpr {status} kSuccess = {rule['success']};",
                  "  static constexpr std::span<const status::StatusName> kTable = "
                  f"status::{rule['table']};", "};", "}  // namespace vorlin", "",
                  f"namespace vorlin::{key}::result {{", "",
                  f"// A failed status (never {rule['success']}); its text is {error}(<identifier>).",
                  f"using {error} = PlainError<{status}>;", ""]
    elif kind == "described":
        lines += [f"namespace vorlin::{key}::result {{", "",
                  f"// A failed status (never {rule['success']}). A plain value.",
                  f"class {error} {{", " public:", f"  using Status = {status};",
                  f"  static constexpr Status kSuccess = {rule['success']};", "",
                  f"  constexpr explicit {error}({status} code) : code_(code) {{}}",
                  f"  constexpr {status} code() const {{ return code_; }}",
                  f"  // The identifier and description as the library gives them ({rule['name']},",
                  f"  // {rule['text']}); defined in {key}/result.cpp.",
                  "  const char* error_name() const;", "  const char* error_string() const;",
                  f'  // {error}(<identifier>, "<description>")', "  std::string to_string() const;",
                  f"  friend constexpr bool operator==({error}, {error}) = default;", "",
                  " private:", f"  {status} code_;", "};", ""]
    else:
        sys.exit(f"{key}: unknown result kind '{kind}'")
    lines += ["template <class T>", f"using Result = Expected<T, {error}>;", "",
              f"inline Result<void> check({status} status) {{ return check_status<{error}>(status); }}",
              "", "template <class T, class F>", "Result<T> with_output(F&& call) {",
              f"  return output_of<T, {error}>(std::forward<F>(call));", "}", "",
              f"}}  // namespace vorlin::{key}::result", ""]
    return "\n".join(lines)


# ---------------------------------------------------------------------------------------------
# Emulator shells


def emit_emulator_api(lib, entries):
    key = lib["key"]
    lines = [HEADER_NOTE,
             f"// C prototypes of every entry of the {key} library, with the vendor's signatures,",
             "// for the emulator's implementations (a mismatching definition does not compile).",
             "#pragma once", "", '#include "vorlin/cuda_types.hpp"', "", 'extern "C" {']
    lines += [f"{e.ret} {e.name}({e.param_decls()});" for e in entries]
    lines += ["}", ""]
    return "\n".join(lines)


def emit_emulator_stubs(lib, entries):
    key = lib["key"]
    lines = [HEADER_NOTE,
             f"// Weak stand-ins for every entry of the {key} library. An entry that the emulator",
             "// implements gets a strong definition in a hand-written source of the same library,",
             "// which replaces the stand-in at link time.",
             f'#include "emulator/{key}_api.hpp"', '#include "vorlin/cuda_status.hpp"', "",
             "#define VORLIN_STUB extern \"C\" __attribute__((weak))", ""]
    for e in entries:
        signature = f"VORLIN_STUB {e.ret} {e.name}({e.param_types()})"
        if e.name in STATUS_TEXT_ENTRIES:
            table = STATUS_TEXT_ENTRIES[e.name]
            p = e.params[0].name
            lines.append(f"VORLIN_STUB {e.ret} {e.name}({e.params[0].type} {p}) {{")
            lines.append(f"  const char* name = vorlin::status::name_of(vorlin::status::{table}, {p});")
            lines.append('  return name != nullptr ? name : "unrecognized error code";')
            lines.append("}")
        elif e.ret == lib["status"]:
            lines.append(f"{signature} {{ return {lib['unsupported']}; }}")
        elif e.ret == "void":
            lines.append(f"{signature} {{}}")
        elif e.ret == "size_t":
            lines.append(f"{signature} {{ return 0; }}")
        elif e.ret.startswith("struct "):
            lines.append(f"{signature} {{ return {{}}; }}")
        else:
            sys.exit(f"no stand-in for {e.name} returning {e.ret}")
    lines.append("")
    return "\n".join(lines)


WRITTEN = set()


def write(path, text):
    WRITTEN.add(os.path.abspath(path))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return  # unchanged: keep the timestamp so nothing rebuilds
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--api", required=True, help="directory of functions.tsv and types.tsv")
    parser.add_argument("--out", required=True, help="output directory")
    parser.add_argument("--stamp", help="file touched after a successful run")
    args = parser.parse_args()

    entries = read_entries(args.api)
    check_readme_counts(args.api)
    type_rows = read_tsv(os.path.join(args.api, "types.tsv"))

    write(os.path.join(args.out, "vorlin/cuda_types.hpp"), emit_types(type_rows))
    write(os.path.join(args.out, "vorlin/cuda_status.hpp"), emit_status(type_rows))
    for lib in LIBRARIES:
        key = lib["key"]
        items = entries[key]
        missing = set(lib.get("no_wrapper", ())) - {e.name for e in items}
        if missing:
            sys.exit(f"{key}: entries without wrapper not in the table: {sorted(missing)}")
        if "fuel" in lib:
            constants = [signature_constant(e.name) for e in items]
            if len(set(constants)) != len(constants) or 0 in constants:
                sys.exit("cublas signature constants are not distinct and non-zero")
        write(os.path.join(args.out, f"vorlin/gen/{key}_api.hpp"), emit_api_header(lib, items))
        write(os.path.join(args.out, f"internal/vorlin/gen/{key}_sys.hpp"),
              emit_sys_header(lib, items))
        write(os.path.join(args.out, f"vorlin/gen/{key}_sys.cpp"), emit_sys_source(lib, items))
        if "result" in lib:
            write(os.path.join(args.out, f"{key}/result.hpp"), emit_result_header(lib))
        write(os.path.join(args.out, f"emulator/{key}_api.hpp"), emit_emulator_api(lib, items))
        write(os.path.join(args.out, f"emulator/{key}_stubs.cpp"), emit_emulator_stubs(lib, items))
    # A file of an earlier layout left in a generated folder would still be found by includes.
    for folder in ("vorlin/gen", "internal/vorlin/gen", "emulator"):
        folder = os.path.join(args.out, folder)
        for name in os.listdir(folder):
            path = os.path.abspath(os.path.join(folder, name))
            if path not in WRITTEN and os.path.isfile(path):
                os.remove(path)
    if args.stamp:
        with open(args.stamp, "w", encoding="utf-8") as f:
            f.write("generated\n")


if __name__ == "__main__":
    main()
