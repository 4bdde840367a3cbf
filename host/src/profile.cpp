// Reading the profile records of a loaded module.
//
// The records are found through the section that holds them, located in the module's file and
// mapped where the loader put the module, not through symbol names. A record is 16 bytes: the
// function's fuel (added to atomically by metered code) and the place of its mangled name
// relative to the record's second field. Each record and each name must lie inside the module's
// own loaded segments (the records inside a writable one), so a module cannot make the host read
// anywhere else. The names are the module's own and are not checked further: metered code can
// give a function any name it likes, and a profile is a guide for its author, not a verdict (the
// fuel and the signature are the verdict, and they are the normal form's).
#include "zev/host/profile.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace zev::host {
namespace {

constexpr const char* kProfileSection = "zev_profile";

struct Segment {
  std::uintptr_t begin, end;
  bool writable;
};

// The loaded segments of the object at load address `base`.
std::vector<Segment> segments_at(std::uintptr_t base) {
  struct Search {
    std::uintptr_t base;
    std::vector<Segment> found;
  } search{base, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        if (info->dlpi_addr != s.base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          s.found.push_back({info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz,
                             (ph.p_flags & PF_W) != 0});
        }
        return 1;
      },
      &search);
  return search.found;
}

bool inside(const std::vector<Segment>& segments, std::uintptr_t at, std::size_t size,
            bool writable, std::uintptr_t* end = nullptr) {
  for (const Segment& s : segments) {
    if (at >= s.begin && at <= s.end && s.end - at >= size && (s.writable || !writable)) {
      if (end != nullptr) *end = s.end;
      return true;
    }
  }
  return false;
}

class File {
 public:
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::runtime_error("cannot read " + path);
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  template <class T>
  T at(std::uint64_t offset) const {
    T v;
    read(offset, &v, sizeof v);
    return v;
  }
  void read(std::uint64_t offset, void* into, std::size_t size) const {
    if (::pread(fd_, into, size, static_cast<off_t>(offset)) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("the module's file is truncated or malformed");
    }
  }

 private:
  int fd_;
};

// The section's place in the module's address space (sh_addr, sh_size), or size 0 when absent.
std::pair<std::uint64_t, std::uint64_t> find_section(const std::string& path, const char* wanted) {
  File file(path);
  const auto header = file.at<ElfW(Ehdr)>(0);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_shentsize != sizeof(ElfW(Shdr)) ||
      header.e_shstrndx >= header.e_shnum) {
    throw std::runtime_error("" + path + " is not an ELF file of this machine");
  }
  const auto names = file.at<ElfW(Shdr)>(header.e_shoff + header.e_shstrndx * sizeof(ElfW(Shdr)));
  const std::size_t length = std::strlen(wanted) + 1;
  std::vector<char> name(length);
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto s = file.at<ElfW(Shdr)>(header.e_shoff + i * sizeof(ElfW(Shdr)));
    if (s.sh_name >= names.sh_size || names.sh_size - s.sh_name < length) continue;
    file.read(names.sh_offset + s.sh_name, name.data(), length);
    if (std::memcmp(name.data(), wanted, length) == 0 && (s.sh_flags & SHF_ALLOC) != 0) {
      return {s.sh_addr, s.sh_size};
    }
  }
  return {0, 0};
}

std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> text(
      abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), &std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

}  // namespace

std::vector<FunctionFuel> read_profile(const LoadedModule& module) {
  link_map* map = nullptr;
  if (dlinfo(module.handle(), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    throw std::runtime_error("the loader does not say where the module is");
  }
  const auto [address, size] = find_section(module.path(), kProfileSection);
  std::vector<FunctionFuel> out;
  if (size == 0) return out;
  const std::vector<Segment> segments = segments_at(map->l_addr);
  const std::uintptr_t records = map->l_addr + address;
  if (size % 16 != 0 || !inside(segments, records, size, true)) {
    throw std::runtime_error("the module's profile records lie outside its data");
  }
  for (std::uint64_t i = 0; i < size; i += 16) {
    auto* record = reinterpret_cast<std::uint64_t*>(records + i);
    const std::uintptr_t name_at = reinterpret_cast<std::uintptr_t>(record + 1) + record[1];
    std::uintptr_t end = 0;
    if (!inside(segments, name_at, 1, false, &end)) {
      throw std::runtime_error("a profile record's name lies outside the module");
    }
    const char* name = reinterpret_cast<const char*>(name_at);
    out.push_back({std::string(name, strnlen(name, end - name_at)),
                   __atomic_load_n(record, __ATOMIC_RELAXED)});
  }
  return out;
}

std::vector<FunctionShare> fuel_by_function(const LoadedModule& module, std::int64_t fuel_used) {
  std::map<std::string, std::uint64_t> fuel_of;
  std::uint64_t profiled = 0;
  for (const FunctionFuel& r : read_profile(module)) {
    if (r.fuel == 0) continue;
    fuel_of[demangled(r.name)] += r.fuel;
    profiled += r.fuel;
  }
  std::vector<FunctionShare> out;
  for (auto& [name, fuel] : fuel_of) out.push_back({name, fuel, 0});
  if (fuel_used > 0 && static_cast<std::uint64_t>(fuel_used) > profiled) {
    out.push_back({"(not profiled)", static_cast<std::uint64_t>(fuel_used) - profiled, 0});
  }
  for (FunctionShare& f : out) {
    f.share = fuel_used > 0 ? static_cast<double>(f.fuel) / static_cast<double>(fuel_used) : 0.0;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const FunctionShare& a, const FunctionShare& b) { return a.fuel > b.fuel; });
  return out;
}

}  // namespace zev::host
