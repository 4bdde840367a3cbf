// Where the tool finds the files it uses by default: this build's, or, for a tool installed with
// cmake --install, the ones installed beside it (P/bin/zev-host finds P/lib/zev/), so that an
// installed tool works wherever the build tree is, or without it.
#pragma once

#include <string>

namespace zev::tool {

struct DefaultPaths {
  std::string module;         // the retired solver, libzev.so
  std::string device_module;  // the device module's form for the emulator
  std::string gpu_module;     // its GPU form; empty when the build had no nvcc
  std::string emulator;       // the folder of the emulator's libraries; empty when not built
};

const DefaultPaths& default_paths();

}  // namespace zev::tool
