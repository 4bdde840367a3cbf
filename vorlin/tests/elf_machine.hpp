// Whether a shared library can be loaded by this program: the vendor toolkit of a machine is built
// for that machine, so a cross-built test program (run under an emulator) cannot load it.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace vorlin::testing {

// The ELF machine field of a file, or 0 when it is not an ELF file.
inline std::uint16_t elf_machine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[20] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  if (header[0] != 0x7f || header[1] != 'E' || header[2] != 'L' || header[3] != 'F') return 0;
  return static_cast<std::uint16_t>(header[18] | (header[19] << 8));  // little-endian targets
}

inline bool loadable_here(const std::string& library) {
  return elf_machine(library) == elf_machine("/proc/self/exe");
}

}  // namespace vorlin::testing
