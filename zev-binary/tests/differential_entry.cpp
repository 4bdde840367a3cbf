// Calls of the module's exports for the differential check of the metering step: this file and
// differential_driver.cpp are linked into two copies of the module, one metered with the
// optimised placement of the block steps and one with the reference placement, and every call
// must leave the same counters in both. Each call prints what it got.
//
// The handles passed to entry_point are opaque here, as they are to the host's tests: this unit
// does not see the device layer's classes.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zev/abi.hpp"

#define DIFF extern "C" __attribute__((visibility("default")))

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
extern "C" zev::Result<void> entry_point(const zev::Challenge&, const zev::SaveSolution&,
                                         zev::Hyperparameters, std::shared_ptr<zev::CudaModule>,
                                         std::shared_ptr<zev::CudaStream>, const zev::HostInfo&);
extern "C" void help() noexcept;
#pragma clang diagnostic pop

namespace {

// Calls entry_point as the host does, with handles that the module never looks inside.
void call_entry_point(zev::Hyperparameters text) {
  alignas(64) static unsigned char instance[256] = {};
  int token = 0;
  std::vector<std::string> released;
  std::shared_ptr<zev::CudaModule> module(reinterpret_cast<zev::CudaModule*>(&token),
                                          [&](zev::CudaModule*) { released.push_back("module"); });
  std::shared_ptr<zev::CudaStream> stream(reinterpret_cast<zev::CudaStream*>(&token),
                                          [&](zev::CudaStream*) { released.push_back("stream"); });
  zev::SaveSolution save{nullptr, [](void*, const zev::Solution&) -> zev::Result<void> {
                           return zev::Result<void>::success();
                         }};
  zev::Result<void> r =
      entry_point(*reinterpret_cast<const zev::Challenge*>(instance), save, std::move(text),
                  std::move(module), std::move(stream), zev::HostInfo{});
  std::printf("entry_point: %s\n", r.ok() ? "ok" : std::string(r.error().message()).c_str());
  for (const std::string& what : released) std::printf("  released %s\n", what.c_str());
}

}  // namespace

DIFF void diff_entry_point_absent() { call_entry_point(std::nullopt); }

DIFF void diff_entry_point(const char* text) {
  call_entry_point(zev::HostString(text, std::string_view(text).size() + 16));
}

DIFF void diff_help() { help(); }
