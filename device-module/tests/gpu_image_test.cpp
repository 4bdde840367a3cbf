// The GPU form of the device module, checked without a GPU: what a driver would find in the image.
//
// The image (a fatbinary built with uncompressed images) holds one ELF image of machine code per
// architecture and the PTX of the newest. The test finds them in its bytes and checks, for each:
// the architecture; every kernel the system looks up by name, under that name (extern "C"
// linkage: a C++ name would be mangled) and as a global function, with the parameter sizes the
// launch sites pass (from the ELF image's kernel parameter information, and from the PTX entry's
// parameter list); and the module globals the host sets. Where the toolkit's cuobjdump exists, its
// listing must name every architecture too.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "zev_kernel_abi.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Parameter sizes in bytes, in order, as the launch sites pass them: device addresses are 8 bytes,
// the 32-bit unsigned and float values 4.
const std::map<std::string, std::vector<std::uint32_t>> kKernels = {
    // seed, three constants around vector_dims, num_clusters, table a, table b, weights
    {"generate_clusters", {8, 4, 4, 4, 4, 4, 8, 8, 8}},
    // seed, database_size, num_queries, vector_dims, num_clusters, cdf, tables, database, queries
    {"generate_vectors", {8, 4, 4, 4, 4, 8, 8, 8, 8, 8}},
    // vector_dims, database_size, num_queries, queries, database, indexes, total, code
    {"evaluate_total_distance", {4, 4, 4, 8, 8, 8, 8, 8}},
    // fuel, second element, out-of-fuel flag
    {"finalize_kernel", {8, 8, 8}},
    // a template instantiation, registered for the emulator under the name nvcc gives it
    {"_Z10kind_scaleIfEvPT_S0_j", {8, 4, 4}},
};
const char* const kGlobals[] = {"zev_fuel_limit", "zev_fuel_used"};

template <class T>
T read_le(const Bytes& b, std::size_t at) {
  T v{};
  if (at + sizeof v <= b.size()) std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

struct Symbol {
  std::string name;
  unsigned char type = 0, binding = 0;
  std::uint64_t size = 0;
};

// One ELF image of GPU machine code.
struct GpuElf {
  unsigned arch = 0;  // compute capability x 10
  std::map<std::string, Bytes> sections;
  std::vector<Symbol> symbols;

  const Symbol* symbol(const std::string& name) const {
    for (const Symbol& s : symbols)
      if (s.name == name) return &s;
    return nullptr;
  }

  // The sizes of a kernel's parameters, ordered by their ordinal: the kernel parameter records
  // (attribute 0x17) of its .nv.info.<kernel> section. Each record: format 4 (sized value),
  // attribute, 16-bit size 12, then parameter index (32 bits), ordinal (16), offset (16), and a
  // 32-bit word whose bits 18 to 31 are the size.
  std::optional<std::vector<std::uint32_t>> parameter_sizes(const std::string& kernel) const {
    auto it = sections.find(".nv.info." + kernel);
    if (it == sections.end()) return std::nullopt;
    const Bytes& b = it->second;
    std::map<std::uint16_t, std::uint32_t> by_ordinal;
    for (std::size_t i = 0; i + 2 <= b.size();) {
      const unsigned format = b[i], attribute = b[i + 1];
      std::size_t length = 0;
      if (format == 4) {
        length = read_le<std::uint16_t>(b, i + 2);
        if (attribute == 0x17 && length == 12) {
          const auto ordinal = read_le<std::uint16_t>(b, i + 8);
          by_ordinal[ordinal] = read_le<std::uint32_t>(b, i + 12) >> 18;
        }
        i += 4 + length;
      } else if (format == 3) {
        i += 4;
      } else {
        i += 2;
      }
    }
    std::vector<std::uint32_t> sizes;
    for (const auto& [ordinal, size] : by_ordinal) sizes.push_back(size);
    return sizes;
  }
};

constexpr std::uint16_t kElfMachineCuda = 190;

// An ELF image starting at `at`, or nullopt when the bytes there are not one.
std::optional<std::pair<GpuElf, std::size_t>> parse_elf(const Bytes& all, std::size_t at) {
  if (all.size() < at + 64 || std::memcmp(all.data() + at,
                                          "\x7f"
                                          "ELF",
                                          4) != 0)
    return {};
  if (all[at + 4] != 2 || all[at + 5] != 1) return {};  // 64-bit, little-endian
  const Bytes header(all.begin() + static_cast<std::ptrdiff_t>(at),
                     all.begin() + static_cast<std::ptrdiff_t>(at + 64));
  if (read_le<std::uint16_t>(header, 18) != kElfMachineCuda) return {};
  const auto flags = read_le<std::uint32_t>(header, 48);
  const auto shoff = read_le<std::uint64_t>(header, 40);
  const auto shentsize = read_le<std::uint16_t>(header, 58);
  const auto shnum = read_le<std::uint16_t>(header, 60);
  const auto shstrndx = read_le<std::uint16_t>(header, 62);
  const std::size_t end = shoff + std::size_t{shentsize} * shnum;
  if (shentsize < 64 || at + end > all.size() || shstrndx >= shnum) return {};
  const Bytes elf(all.begin() + static_cast<std::ptrdiff_t>(at),
                  all.begin() + static_cast<std::ptrdiff_t>(at + end));

  struct Section {
    std::uint32_t name, type, link;
    std::uint64_t offset, size, entsize;
  };
  std::vector<Section> sections;
  for (std::size_t i = 0; i < shnum; ++i) {
    const std::size_t s = shoff + i * shentsize;
    sections.push_back({read_le<std::uint32_t>(elf, s), read_le<std::uint32_t>(elf, s + 4),
                        read_le<std::uint32_t>(elf, s + 40), read_le<std::uint64_t>(elf, s + 24),
                        read_le<std::uint64_t>(elf, s + 32), read_le<std::uint64_t>(elf, s + 56)});
  }
  auto content = [&](const Section& s) {
    if (s.type == 8 || s.offset + s.size > elf.size()) return Bytes{};  // no bits
    return Bytes(elf.begin() + static_cast<std::ptrdiff_t>(s.offset),
                 elf.begin() + static_cast<std::ptrdiff_t>(s.offset + s.size));
  };
  auto text_at = [](const Bytes& strings, std::size_t offset) {
    std::string out;
    for (std::size_t i = offset; i < strings.size() && strings[i] != 0; ++i)
      out += static_cast<char>(strings[i]);
    return out;
  };
  GpuElf out;
  // The architecture: bits 8 to 15 of the flags in the images of this ABI version (8), the low
  // byte in earlier ones.
  out.arch = header[8] >= 8 ? (flags >> 8) & 0xff : flags & 0xff;
  const Bytes names = content(sections[shstrndx]);
  for (const Section& s : sections) {
    out.sections[text_at(names, s.name)] = content(s);
    if (s.type == 2 && s.entsize == 24 && s.link < sections.size()) {  // the symbol table
      const Bytes table = content(s), strings = content(sections[s.link]);
      for (std::size_t e = 0; e + 24 <= table.size(); e += 24) {
        Symbol sym;
        sym.name = text_at(strings, read_le<std::uint32_t>(table, e));
        sym.type = table[e + 4] & 0xf;
        sym.binding = table[e + 4] >> 4;
        sym.size = read_le<std::uint64_t>(table, e + 16);
        out.symbols.push_back(sym);
      }
    }
  }
  return std::make_pair(std::move(out), end);
}

// The PTX texts in the image: each starts with a ".version" line and ends at a NUL.
std::vector<std::string> find_ptx(const Bytes& all) {
  std::vector<std::string> texts;
  const std::string haystack(all.begin(), all.end());
  for (std::size_t p = haystack.find(".version "); p != std::string::npos;
       p = haystack.find(".version ", p + 1)) {
    const std::size_t end = haystack.find('\0', p);
    std::string text = haystack.substr(p, end == std::string::npos ? std::string::npos : end - p);
    if (text.find(".target ") != std::string::npos) {
      texts.push_back(text);
      p += text.size();
    }
  }
  return texts;
}

std::size_t ptx_type_size(const std::string& type) {
  if (type == ".u64" || type == ".s64" || type == ".b64" || type == ".f64") return 8;
  if (type == ".u32" || type == ".s32" || type == ".b32" || type == ".f32") return 4;
  if (type == ".u16" || type == ".s16" || type == ".b16" || type == ".f16") return 2;
  if (type == ".u8" || type == ".s8" || type == ".b8") return 1;
  return 0;
}

// The parameter sizes of a PTX entry, or nullopt when it has no entry of that name.
std::optional<std::vector<std::uint32_t>> ptx_entry_sizes(const std::string& ptx,
                                                          const std::string& kernel) {
  const std::regex entry("\\.entry\\s+" + kernel + "\\s*\\(([^)]*)\\)");
  std::smatch m;
  if (!std::regex_search(ptx, m, entry)) return std::nullopt;
  std::vector<std::uint32_t> sizes;
  const std::string list = m[1];
  const std::regex param("\\.param\\s+(\\.[a-z0-9]+)[^,]*?(\\[(\\d+)\\])?\\s*(,|$)");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), param);
       it != std::sregex_iterator(); ++it) {
    const std::size_t count = (*it)[3].matched ? std::stoul((*it)[3]) : 1;
    sizes.push_back(static_cast<std::uint32_t>(ptx_type_size((*it)[1]) * count));
  }
  return sizes;
}

std::vector<unsigned> configured_architectures() {
  std::vector<unsigned> out;
  std::istringstream in(ZEV_GPU_ARCHITECTURES);
  for (std::string a; std::getline(in, a, ';');)
    if (!a.empty()) out.push_back(static_cast<unsigned>(std::stoul(a)));
  std::sort(out.begin(), out.end());
  return out;
}

class GpuImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(ZEV_GPU_MODULE_PATH).empty())
      GTEST_SKIP() << "no GPU form of the device module: this build found no working nvcc";
    std::ifstream in(ZEV_GPU_MODULE_PATH, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << ZEV_GPU_MODULE_PATH;
    image.assign(std::istreambuf_iterator<char>(in), {});
    for (std::size_t at = 0; at + 4 <= image.size(); ++at) {
      if (auto elf = parse_elf(image, at)) {
        elves.push_back(std::move(elf->first));
        at += elf->second - 1;
      }
    }
    ptx = find_ptx(image);
  }

  Bytes image;
  std::vector<GpuElf> elves;
  std::vector<std::string> ptx;
};

TEST_F(GpuImage, HoldsMachineCodeForEveryArchitectureAndPtxForTheNewest) {
  std::vector<unsigned> found;
  for (const GpuElf& e : elves) found.push_back(e.arch);
  std::sort(found.begin(), found.end());
  const std::vector<unsigned> expected = configured_architectures();
  EXPECT_EQ(found, expected);
  ASSERT_EQ(ptx.size(), 1u);
  EXPECT_NE(ptx[0].find(".target sm_" + std::to_string(expected.back())), std::string::npos)
      << ptx[0].substr(0, 200);
}

TEST_F(GpuImage, EveryKernelUnderItsNameWithTheParametersTheLaunchSitesPass) {
  ASSERT_FALSE(elves.empty());
  for (const GpuElf& e : elves) {
    for (const auto& [kernel, sizes] : kKernels) {
      SCOPED_TRACE("sm_" + std::to_string(e.arch) + " " + kernel);
      const Symbol* s = e.symbol(kernel);
      if (s == nullptr) {
        ADD_FAILURE() << "no symbol of that name: not extern \"C\", or missing";
        continue;
      }
      EXPECT_EQ(s->type, 2) << "not a function";
      EXPECT_EQ(s->binding, 1) << "not global";
      EXPECT_EQ(e.parameter_sizes(kernel), sizes);
    }
    for (const char* global : kGlobals) {
      const Symbol* s = e.symbol(global);
      ASSERT_NE(s, nullptr) << "sm_" << e.arch << " lacks " << global;
      EXPECT_EQ(s->type, 1) << global;
      EXPECT_EQ(s->size, 8u) << global;
    }
  }
  ASSERT_EQ(ptx.size(), 1u);
  for (const auto& [kernel, sizes] : kKernels) {
    EXPECT_EQ(ptx_entry_sizes(ptx[0], kernel), sizes) << kernel;
    EXPECT_NE(ptx[0].find(".visible .entry " + kernel + "("), std::string::npos) << kernel;
  }
  for (const char* global : kGlobals) {
    // Module globals are named in the module without being exported from it (as nvcc makes
    // them): the driver's cuModuleGetGlobal finds them by name.
    EXPECT_TRUE(std::regex_search(
        ptx[0], std::regex("\\.global \\.align 8 \\.u64 " + std::string(global) + "\\b")))
        << global;
  }
}

// The emulator's form of the same sources takes the same parameters (its launcher unpacks them
// by the kernel's own parameter types).
TEST_F(GpuImage, TheEmulatorsFormTakesTheSameParameters) {
  std::unique_ptr<void, int (*)(void*)> module(
      dlopen(ZEV_DEVICE_MODULE_PATH, RTLD_NOW | RTLD_LOCAL), dlclose);
  ASSERT_TRUE(module) << dlerror();
  for (const auto& [kernel, sizes] : kKernels) {
    const auto* info =
        static_cast<const ZevKernelInfo*>(dlsym(module.get(), ("zev_kernel__" + kernel).c_str()));
    ASSERT_NE(info, nullptr) << kernel;
    EXPECT_EQ(std::vector<std::uint32_t>(info->param_sizes, info->param_sizes + info->param_count),
              sizes)
        << kernel;
  }
}

TEST_F(GpuImage, CuobjdumpListsEveryArchitecture) {
  const std::string cuobjdump = ZEV_CUOBJDUMP;
  if (cuobjdump.empty() || !std::filesystem::exists(cuobjdump))
    GTEST_SKIP() << "no cuobjdump in the toolkit; the image's own contents are checked above";
  const std::string command =
      cuobjdump + " --list-elf --list-ptx " + std::string(ZEV_GPU_MODULE_PATH) + " 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string listing;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get())) listing += buffer;
  const std::vector<unsigned> expected = configured_architectures();
  for (unsigned arch : expected)
    EXPECT_NE(listing.find("sm_" + std::to_string(arch)), std::string::npos) << arch << listing;
  EXPECT_NE(listing.find(".ptx"), std::string::npos) << listing;
}

}  // namespace
