// The host's judgement of a call's GPU fuel: the limit it sets and the fuel it counts itself.
//
// The module's device work is metered by the launches on the fuel-check stream the host hands it:
// each metering step takes what the module's cuBLAS calls have charged, hands it to the device
// module's "finalize_kernel" and adds it to an account that lives in the host's memory. The
// device module's own total (its globals) is reachable by device code and so cannot be trusted
// after the call; the account is changed only by the metering steps, so the host judges from it,
// whatever the module returned: out of fuel when the fuel taken, plus what the module charged
// after its last metered launch (its exported __vorlin_fuel_used), passes the limit.
//
//   zev::host::GpuFuel gpu(device_module, limit);          // before the call
//   module.entry_point(..., device_module, gpu.stream(), ...);
//   const auto verdict = gpu.judge(module.counters());     // after it
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "driver/safe/launch.hpp"
#include "zev/host/module.hpp"

namespace zev::host {

struct GpuFuelVerdict {
  std::uint64_t used = 0;                // fuel the metering steps took, plus the leftover
  std::uint64_t leftover = 0;            // charged after the last metered launch
  std::optional<std::uint64_t> limit;    // none: unlimited
  bool out_of_fuel = false;              // used passes the limit (equality passes)
};

class GpuFuel {
 public:
  // A GPU fuel limit of `limit` (none: unlimited) for one call, checked by "finalize_kernel" of
  // `device_module`, the host's device module.
  GpuFuel(std::shared_ptr<vorlin::driver::safe::CudaModule> device_module,
          std::optional<std::uint64_t> limit);

  // The fuel-check stream to hand the module; its forks are checked and counted the same way.
  const std::shared_ptr<vorlin::driver::safe::CudaStream>& stream() const { return stream_; }

  // The fuel the metering steps have taken so far.
  std::uint64_t used() const { return account_->used(); }
  std::optional<std::uint64_t> limit() const { return limit_; }

  // The verdict after the call, from the account and the module's leftover charges.
  GpuFuelVerdict judge(std::uint64_t leftover) const;
  GpuFuelVerdict judge(const Counters& counters) const {
    return judge(counters.vorlin_fuel_used.value_or(0));
  }

 private:
  std::optional<std::uint64_t> limit_;
  std::shared_ptr<vorlin::driver::safe::GpuFuelAccount> account_;
  std::shared_ptr<vorlin::driver::safe::CudaStream> stream_;
};

}  // namespace zev::host
