// Which form of the device module a host loads. The kernels are built in two forms: a CPU shared
// library for the emulator and a GPU image (fatbinary) for a real driver; each driver refuses the
// other's form. The host picks the one that fits the driver library the device layer opened,
// unless the user names a file.
#pragma once

#include <string>

namespace zev::host {

enum class DriverKind { emulator, vendor };

// The kind of an opened driver library (a handle from dlopen): the emulator's driver exports its
// test interface (zevEmuStats) beside the vendor entries; a vendor driver does not.
DriverKind driver_kind(void* driver_library);

struct DeviceModuleForms {
  std::string emulator;  // the CPU shared library
  std::string gpu;       // the GPU image; empty when the build had no nvcc
};

// The file to load: `user_path` when it is not empty, otherwise the form for `driver`. Throws
// std::runtime_error, with a message that says what to do, when a vendor driver is loaded and
// there is no GPU image.
std::string choose_device_module(DriverKind driver, const DeviceModuleForms& forms,
                                 const std::string& user_path);

const char* to_string(DriverKind driver);

}  // namespace zev::host
