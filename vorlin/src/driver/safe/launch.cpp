// The part of a kernel launch that reaches the driver, and the metering step after it.
//
// Compiled in the layer (never with solver code): the only call of the driver's launch entry, so
// that every launch on a fuel-check stream is followed by the metering step. The ordering steps
// before it (binding, waits, the before event) are inline in launch.hpp and metered with the code
// that launches.
#include "driver/safe/launch.hpp"

#include "driver/sys.hpp"
#include "lib.hpp"

namespace vorlin::driver::safe {

bool GpuFuelAccount::out_of_fuel(std::uint64_t more) const {
  const std::uint64_t total = used();
  return total > limit_ || more > limit_ - total;
}

std::uint64_t GpuFuelAccount::add(std::uint64_t fuel) {
  std::uint64_t old = used_.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = old + fuel < old ? kUnlimited : old + fuel;
  } while (!used_.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return next;
}

Result<std::optional<CudaEvent>> LaunchArgs::queue(Dim3 grid, Dim3 block,
                                                   unsigned shared_mem_bytes, bool metered) {
  CudaStream& stream = *stream_;
  if (auto r = result::check(sys::cuLaunchKernel(
          function_->function_handle(), grid.x, grid.y, grid.z, block.x, block.y, block.z,
          shared_mem_bytes, stream.stream_handle(), args_.data(), nullptr));
      !r) {
    return r.error();
  }
  // The kernel is queued: every record after it reaches the driver, so that no buffer is left
  // with an event that does not cover the kernel. The first failure is the result.
  std::optional<DriverError> failed;
  std::optional<CudaEvent> after;
  if (launch_event_flags_) {
    auto event = stream.record_event(launch_event_flags_);
    if (event) {
      after.emplace(std::move(event).value());
    } else {
      failed = event.error();
    }
  }
  for (const CudaEvent* event : records_) {
    if (auto r = event->record(stream); !r && !failed) failed = r.error();
  }
  if (failed) return *failed;
  if (metered) {
    if (auto r = metering_step(stream); !r) return r.error();
  }
  return Result<std::optional<CudaEvent>>(std::move(after));
}

// "finalize_kernel" comes from the module the stream is checked by, never from the launched
// kernel's module (a module of the solver's own would decide for itself). Only its absence from
// that module means an unmetered run; any other failure of the lookup is the launch's result, so
// that a transient error cannot pass for a run without metering. Once found, the fuel is taken
// (with one exchange, so charges of other threads up to here count too) and not given back,
// whatever fails later.
Result<void> LaunchArgs::metering_step(CudaStream& stream) {
  const std::shared_ptr<CudaModule> module = stream.metering_module();
  if (!module) return {};
  const Result<CudaFunction> finalize = module->load_function("finalize_kernel");
  if (!finalize) {
    if (finalize.error().code() == CUDA_ERROR_NOT_FOUND) return {};
    return finalize.error();
  }
  const std::uint64_t fuel = RTSigFuel::take_fuel_used();
  bool host_verdict = false;
  if (const auto& account = stream.fuel_account_) {
    account->add(fuel);
    host_verdict = account->out_of_fuel();
  }
  auto fuel_buffer = stream.memcpy_stod<std::uint64_t>(std::span<const std::uint64_t>(&fuel, 1));
  if (!fuel_buffer) return fuel_buffer.error();
  auto second_buffer = stream.alloc_zeros<std::uint64_t>(1);
  if (!second_buffer) return second_buffer.error();
  auto status_buffer = stream.alloc_zeros<std::uint64_t>(1);
  if (!status_buffer) return status_buffer.error();
  {
    LaunchArgs args(stream, finalize.value());
    args.arg(fuel_buffer.value()).arg(second_buffer.value()).arg(status_buffer.value());
    if (auto r = args.run(Dim3{}, Dim3{}, 0, false); !r) return r.error();
  }
  const auto status = stream.memcpy_dtov(status_buffer.value());
  if (!status) return status.error();
  if (status.value()[0] != 0 || host_verdict) return DriverError(result::ZEV_ERROR_OUT_OF_FUEL);
  // The buffers go in reverse order of their making: status, second, fuel; then the function.
  return {};
}

}  // namespace vorlin::driver::safe
