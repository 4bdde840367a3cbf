/*
 * Settles the default paths once per process: the installed files when the device module is found
 * relative to the running executable, otherwise the paths compiled into the build. That one file
 * decides for the whole set, so built and installed paths are not mixed.
 */
#include "tool_paths.hpp"

#include <filesystem>
#include <system_error>

namespace zev::tool {
namespace {

namespace fs = std::filesystem;

#ifndef ZEV_EMULATOR_LIB_DIR
#define ZEV_EMULATOR_LIB_DIR ""
#endif

// The installed files, relative to the folder of the installed tool (the install layout of
// cmake/ZevInstall.cmake), when the device module is there.
bool installed_paths(DefaultPaths& paths) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return false;
  const fs::path lib = self.parent_path() / ZEV_INSTALLED_LIB_DIR;
  const fs::path device_module = lib / fs::path(ZEV_DEFAULT_DEVICE_MODULE).filename();
  // Nothing has been written to paths yet, so a false return leaves the caller a fresh struct to
  // fill.
  if (!fs::is_regular_file(device_module, ec)) return false;
  auto installed = [&](const char* built) {
    const std::string name = fs::path(built).filename().string();
    // An empty built path stays empty, since joining an empty name to lib would give the folder
    // itself.
    return name.empty() ? std::string() : (lib / name).lexically_normal().string();
  };
  paths.module = installed(ZEV_DEFAULT_MODULE);
  paths.device_module = device_module.lexically_normal().string();
  paths.gpu_module = installed(ZEV_DEFAULT_GPU_MODULE);
  paths.emulator = std::string(ZEV_EMULATOR_LIB_DIR).empty()
                       ? std::string()
                       : (lib / "emulator").lexically_normal().string();
  return true;
}

}  // namespace

const DefaultPaths& default_paths() {
  static const DefaultPaths paths = [] {
    DefaultPaths p;
    if (!installed_paths(p)) {
      p = DefaultPaths{ZEV_DEFAULT_MODULE, ZEV_DEFAULT_DEVICE_MODULE, ZEV_DEFAULT_GPU_MODULE,
                       ZEV_EMULATOR_LIB_DIR};
    }
    return p;
  }();
  return paths;
}

}  // namespace zev::tool
