/*
 * Tells an emulated CUDA driver from a vendor one by probing the opened library for one symbol,
 * then picks the device module form to match, unless the user named a file.
 */
#include "zev/host/device_module.hpp"

#include <dlfcn.h>

#include <stdexcept>

namespace zev::host {

DriverKind driver_kind(void* driver_library) {
  dlerror();
  const bool emulator =
      driver_library != nullptr && dlsym(driver_library, "zevEmuStats") != nullptr;
  // A failed dlsym, the normal case on a vendor driver, leaves a pending error message; this call
  // discards it.
  dlerror();
  return emulator ? DriverKind::emulator : DriverKind::vendor;
}

std::string choose_device_module(DriverKind driver, const DeviceModuleForms& forms,
                                 const std::string& user_path) {
  if (!user_path.empty()) return user_path;
  if (driver == DriverKind::emulator) return forms.emulator;
  if (forms.gpu.empty()) {
    throw std::runtime_error(
        "the loaded driver is a vendor driver, and this build has no GPU form of the device "
        "module (it was built without nvcc): build it where nvcc exists, or name one with "
        "--device-module");
  }
  return forms.gpu;
}

const char* to_string(DriverKind driver) {
  return driver == DriverKind::emulator ? "emulator" : "vendor driver";
}

}  // namespace zev::host
