/*
 * Ties a fuel account to a checking stream on the device module's context, and later adds a
 * leftover to the account's total to judge it against the optional limit.
 */
#include "zev/host/gpu_fuel.hpp"

#include <stdexcept>
#include <utility>

namespace zev::host {

namespace safe = vorlin::driver::safe;

GpuFuel::GpuFuel(std::shared_ptr<safe::CudaModule> device_module,
                 std::optional<std::uint64_t> limit)
    : limit_(limit),
      account_(std::make_shared<safe::GpuFuelAccount>(limit.value_or(
          safe::GpuFuelAccount::kUnlimited))) {
  if (!device_module) throw std::invalid_argument("GPU fuel needs the host's device module");
  const std::shared_ptr<safe::CudaContext> context = device_module->context();
  stream_ = context->fuel_check_stream(std::move(device_module), account_);
}

GpuFuelVerdict GpuFuel::judge(std::uint64_t leftover) const {
  GpuFuelVerdict v;
  v.leftover = leftover;
  v.limit = limit_;
  const std::uint64_t taken = account_->used();
  // Unsigned addition wraps, so a sum below `taken` means overflow, and the use is pinned to
  // kUnlimited instead of looking small.
  v.used = taken + leftover < taken ? safe::GpuFuelAccount::kUnlimited : taken + leftover;
  v.out_of_fuel = limit_.has_value() && v.used > *limit_;
  return v;
}

}  // namespace zev::host
