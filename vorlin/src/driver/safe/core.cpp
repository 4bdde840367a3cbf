// The handle classes' compiled code: CudaContext (creation, binding, queries, streams, events,
// module loading, the device module, device memory accounting), CudaStream (fork,
// synchronisation, events, waits, joins), CudaEvent and SyncOnDrop. The buffers' device-memory
// steps are in memory.cpp, the queued part of a launch in launch.cpp, modules and kernels in
// module.cpp.
#include "driver/safe/core.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "driver/safe/launch.hpp"
#include "driver/safe/text.hpp"
#include "driver/sys.hpp"
#include "lib.hpp"
#include "zev/exit_status.hpp"

namespace vorlin::driver::safe {
namespace {

using result::check;
using result::with_output;

constexpr CUresult kInvalidContext = CUDA_ERROR_INVALID_CONTEXT;
constexpr unsigned kStreamNonBlocking = CU_STREAM_NON_BLOCKING;
// The default for new events. Such events carry no timestamps, so elapsed_ms() needs events
// created with explicit flags that leave timing on.
constexpr unsigned kEventDisableTiming = CU_EVENT_DISABLE_TIMING;
constexpr unsigned kCtxSchedBlockingSync = CU_CTX_SCHED_BLOCKING_SYNC;
constexpr int kDeviceNameBytes = 128;

}  // namespace

// ----- CudaContext -----

CudaContext::CudaContext(Private, std::size_t device_ordinal, CUdevice device, CUcontext context,
                         bool async_alloc_supported)
    : context_handle_(context),
      device_ordinal_(device_ordinal),
      device_handle_(device),
      async_alloc_supported_(async_alloc_supported) {}

// The order of the calls matters: cuInit precedes every other driver call, and the device handle
// is needed to retain its primary context. Until the object exists, a failure has to release that
// context by hand.
Result<std::shared_ptr<CudaContext>> CudaContext::create(std::size_t device_ordinal) {
  // The driver numbers devices with a signed 32-bit int. A larger ordinal names no device; cut to
  // an int it would open another one under an ordinal that does not match it.
  if (device_ordinal > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    // For example, 4294967296 would be cut to 0 and open the first device.
    return DriverError(CUDA_ERROR_INVALID_DEVICE);
  }
  if (auto r = check(sys::cuInit(0)); !r) return r.error();
  const auto device = with_output<CUdevice>(
      [&](CUdevice* out) { return sys::cuDeviceGet(out, static_cast<int>(device_ordinal)); });
  if (!device) return device.error();
  const auto context = with_output<CUcontext>(
      [&](CUcontext* out) { return sys::cuDevicePrimaryCtxRetain(out, device.value()); });
  if (!context) return context.error();
  const auto pools = with_output<int>([&](int* out) {
    return sys::cuDeviceGetAttribute(out, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED,
                                     device.value());
  });
  if (!pools) {
    // The primary context retained above would otherwise stay retained for good.
    (void)sys::cuDevicePrimaryCtxRelease_v2(device.value());
    return pools.error();
  }
  // From here the object owns the retained context, so if binding fails below, its destructor does
  // the release.
  auto ctx = std::make_shared<CudaContext>(Private{}, device_ordinal, device.value(),
                                           context.value(), pools.value() > 0);
  if (auto bound = ctx->bind_to_thread(); !bound) return bound.error();
  return ctx;
}

Result<int> CudaContext::device_count() {
  // The count can be asked for before any context exists, so the driver is initialised here too;
  // repeating cuInit does no harm.
  if (auto r = check(sys::cuInit(0)); !r) return r.error();
  return with_output<int>([](int* out) { return sys::cuDeviceGetCount(out); });
}

CudaContext::~CudaContext() {
  store_pending_error(bind_to_thread());
  if (CUcontext handle = std::exchange(context_handle_, nullptr); handle != nullptr) {
    // Tried whatever the binding gave. The driver counts retains of a primary context by device,
    // hence the device handle as argument.
    store_pending_error(check(sys::cuDevicePrimaryCtxRelease_v2(device_handle_)));
  }
}

// The current context is a setting of each thread, so operations call this on whichever thread
// they run. A pending error is returned first, and then the thread's context is left as it was.
Result<void> CudaContext::bind_to_thread() const {
  if (auto r = check_err(); !r) return r;
  const auto current =
      with_output<CUcontext>([](CUcontext* out) { return sys::cuCtxGetCurrent(out); });
  if (!current) return current.error();
  // The driver is asked to switch only if another context, or none, is current.
  if (current.value() == nullptr || current.value() != context_handle_) {
    return check(sys::cuCtxSetCurrent(context_handle_));
  }
  return {};
}

// Needs no binding, because the query names the device itself; uuid() and attribute() work the
// same way.
Result<std::string> CudaContext::name() const {
  if (auto r = check_err(); !r) return r.error();
  char buffer[kDeviceNameBytes] = {};
  if (auto r = check(sys::cuDeviceGetName(buffer, kDeviceNameBytes, device_handle_)); !r) {
    return r.error();
  }
  const void* nul = std::memchr(buffer, 0, sizeof buffer);
  if (nul == nullptr) zev::panic("No null byte was present");
  // The length is the distance to the terminator, so the zero bytes after the name stay out of the
  // string.
  return text::utf8_lossy(std::string_view(buffer, static_cast<const char*>(nul) - buffer));
}

Result<std::array<std::uint8_t, 16>> CudaContext::uuid() const {
  if (auto r = check_err(); !r) return r.error();
  const auto id =
      with_output<CUuuid>([&](CUuuid* out) { return sys::cuDeviceGetUuid(out, device_handle_); });
  if (!id) return id.error();
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), id.value().bytes, bytes.size());
  return bytes;
}

Result<int> CudaContext::attribute(CUdevice_attribute attr) const {
  if (auto r = check_err(); !r) return r.error();
  return with_output<int>(
      [&](int* out) { return sys::cuDeviceGetAttribute(out, attr, device_handle_); });
}

// cuCtxSynchronize takes no context argument and waits for the current one, so binding must come
// first.
Result<void> CudaContext::synchronize() const {
  if (auto r = bind_to_thread(); !r) return r;
  return check(sys::cuCtxSynchronize());
}

Result<void> CudaContext::set_blocking_synchronize() const {
  return set_flags(kCtxSchedBlockingSync);
}

Result<void> CudaContext::set_flags(unsigned flags) const {
  if (auto r = bind_to_thread(); !r) return r;
  return check(sys::cuCtxSetFlags(flags));
}

// The first call fixes the limit: after calls with 100 and then 200 it is still 100. A limit of 0
// counts memory without capping it. Memory allocated earlier is not in the count.
std::shared_ptr<CudaContext> CudaContext::enable_memory_tracking(std::uint64_t limit) {
  if (!memory_tracking_.load()) {
    memory_tracking_.store(true);
    device_memory_limit_.store(limit);
  }
  return shared_from_this();
}

// A null handle stands for the driver's default stream of the current context. Nothing is created,
// so the stream is not counted and its destructor destroys nothing.
std::shared_ptr<CudaStream> CudaContext::default_stream() {
  return std::make_shared<CudaStream>(CudaStream::Private{}, shared_from_this(), nullptr, false);
}

// Also runs on the default stream, but with the fuel check switched on.
std::shared_ptr<CudaStream> CudaContext::fuel_check_stream(
    std::shared_ptr<CudaModule> device_module, std::shared_ptr<GpuFuelAccount> account) {
  {
    // A fuel-check stream made without an account (by code that holds the context) counts in
    // the host's latest one: no metering step can take fuel past the host's count.
    const std::lock_guard lock(device_module_mutex_);
    // A given account becomes the one remembered for later calls; without one, the remembered
    // account is used, which is null if none was ever given.
    if (account) {
      fuel_account_ = account;
    } else {
      account = fuel_account_;
    }
  }
  return std::make_shared<CudaStream>(CudaStream::Private{}, shared_from_this(), nullptr, true,
                                      std::move(device_module), std::move(account));
}

Result<std::shared_ptr<CudaModule>> CudaContext::load_module(const Ptx& ptx) {
  if (auto r = bind_to_thread(); !r) return r.error();
  // The temporaries made by c_string live until the end of the return expression, so the pointer
  // stays valid throughout the driver call. An image is passed as it stands, with no length, so
  // its bytes must describe their own extent.
  const auto handle = with_output<CUmodule>([&](CUmodule* out) {
    if (const auto* file = std::get_if<Ptx::File>(&ptx.code)) {
      const std::string& path = file->path.native();
      if (!text::is_utf8(path)) zev::panic("module path is not valid UTF-8: " + path);
      return sys::cuModuleLoad(out, text::c_string(path).c_str());
    }
    if (const auto* src = std::get_if<Ptx::Src>(&ptx.code)) {
      return sys::cuModuleLoadData(out, text::c_string(src->text).c_str());
    }
    return sys::cuModuleLoadData(out, std::get<Ptx::Image>(ptx.code).bytes.data());
  });
  if (!handle) return handle.error();
  auto module =
      std::make_shared<CudaModule>(CudaModule::Private{}, shared_from_this(), handle.value());
  {
    // The first module loaded becomes the device module. The flag stays set after that module is
    // gone, so a later one does not take its place.
    const std::lock_guard lock(device_module_mutex_);
    if (!device_module_set_) {
      device_module_ = module;
      device_module_set_ = true;
    }
  }
  return module;
}

std::shared_ptr<CudaModule> CudaContext::device_module() const {
  const std::lock_guard lock(device_module_mutex_);
  // The context holds only a weak reference, so the result is null before the first load and again
  // once that module has been released.
  return device_module_.lock();
}

Result<std::shared_ptr<CudaStream>> CudaContext::new_stream() {
  if (auto r = bind_to_thread(); !r) return r.error();
  // Counted before the stream is made, so every failure below has to undo it. A previous count of
  // 0 means this is the first additional stream. Once the stream exists, its destructor does the
  // uncounting.
  const std::uint64_t before = stream_count_.fetch_add(1, std::memory_order_relaxed);
  // Work queued before the context entered multi-stream mode carries no events to order
  // against, so it must be finished before a second stream can touch its buffers.
  if (before == 0 && is_event_tracking()) {
    if (auto r = synchronize(); !r) {
      remove_stream();
      return r.error();
    }
  }
  const auto handle = with_output<CUstream>(
      [](CUstream* out) { return sys::cuStreamCreate(out, kStreamNonBlocking); });
  if (!handle) {
    // No stream was made, so it must not count towards multi-stream mode.
    remove_stream();
    return handle.error();
  }
  return std::make_shared<CudaStream>(CudaStream::Private{}, shared_from_this(), handle.value(),
                                      false);
}

Result<CudaEvent> CudaContext::new_event(EventFlags flags) {
  if (auto r = bind_to_thread(); !r) return r.error();
  // Without flags the event is made with timing disabled.
  const auto handle = with_output<CUevent>(
      [&](CUevent* out) { return sys::cuEventCreate(out, flags.value_or(kEventDisableTiming)); });
  if (!handle) return handle.error();
  return CudaEvent(shared_from_this(), handle.value());
}

// Only compares; nothing is reserved here, and the bytes are added by count_device_memory(). Going
// over the limit ends the whole process instead of returning an error.
void CudaContext::check_device_memory_limit(std::uint64_t bytes) const {
  if (!is_memory_tracking()) return;
  const std::uint64_t limit = device_memory_limit();
  if (limit == 0) return;
  // The inner block releases the read lock before std::exit, which runs exit handlers and static
  // destructors on this thread; none of them can then block on it.
  bool over;
  {
    // With limit 100 and 80 used, a request for 20 passes (80 > 80 is false) and one for 21 does
    // not (80 > 79). Testing bytes > limit first keeps the subtraction from going below zero.
    const auto used = device_memory_used_.read();
    // used + bytes > limit, without wrapping around for huge requests.
    over = bytes > limit || *used > limit - bytes;
  }
  if (over) std::exit(zev::exit_status::kDeviceMemoryLimit);
}

void CudaContext::count_device_memory(std::uint64_t bytes) {
  if (!is_memory_tracking()) return;
  {
    auto used = device_memory_used_.write();
    *used += bytes;
  }
  RTSigFuel::add_device_memory_used(bytes);
}

void CudaContext::uncount_device_memory(std::uint64_t bytes) {
  if (!is_memory_tracking()) return;
  if (*device_memory_used_.read() == 0) return;
  std::uint64_t removed;
  {
    auto used = device_memory_used_.write();
    // Clamped because memory allocated before tracking began was never counted: with 30 in use,
    // freeing 50 removes 30 and leaves 0 instead of wrapping. The same clamped amount is reported
    // below, so both counts drop equally. It is worked out under the write lock, as the count may
    // have changed since the read above.
    removed = std::min(*used, bytes);
    *used -= removed;
  }
  RTSigFuel::remove_device_memory_used(removed);
}

// Comparing addresses is not enough: a device has one primary context, so two create(0) calls give
// two objects around the same driver context, and these must count as equal.
bool same_context(const CudaContext& a, const CudaContext& b) {
  return &a == &b ||
         (a.device_handle() == b.device_handle() && a.context_handle() == b.context_handle() &&
          a.device_ordinal() == b.device_ordinal());
}

// ----- CudaStream -----

CudaStream::CudaStream(Private, std::shared_ptr<CudaContext> context, CUstream handle,
                       bool fuel_check, std::shared_ptr<CudaModule> metering_module,
                       std::shared_ptr<GpuFuelAccount> fuel_account)
    : context_(std::move(context)),
      stream_handle_(handle),
      fuel_check_(fuel_check),
      metering_module_(std::move(metering_module)),
      fuel_account_(std::move(fuel_account)) {}

// A module given to the stream takes precedence over the context's device module. The result can
// be null if there is neither.
std::shared_ptr<CudaModule> CudaStream::metering_module() const {
  return metering_module_ ? metering_module_ : context_->device_module();
}

CudaStream::~CudaStream() {
  context_->store_pending_error(context_->bind_to_thread());
  // Only streams with a handle were counted and created, so the default stream skips both steps.
  if (stream_handle_ != nullptr) {
    context_->remove_stream();
    context_->store_pending_error(check(sys::cuStreamDestroy_v2(stream_handle_)));
  }
}

Result<std::shared_ptr<CudaStream>> CudaStream::fork() {
  if (auto r = context_->bind_to_thread(); !r) return r.error();
  // As in new_stream(), the count goes up before creation and is taken back if creation fails.
  context_->add_stream();
  const auto handle = with_output<CUstream>(
      [](CUstream* out) { return sys::cuStreamCreate(out, kStreamNonBlocking); });
  if (!handle) {
    context_->remove_stream();
    return handle.error();
  }
  // The fork inherits the checks: otherwise a fork would be a way round them.
  auto child = std::make_shared<CudaStream>(Private{}, context_, handle.value(), fuel_check_,
                                            metering_module_, fuel_account_);
  // Work queued on the child starts after what the parent had queued up to this point; later
  // parent work is not ordered against it. If the join fails, the child's destructor destroys the
  // new stream and uncounts it.
  if (auto joined = child->join(*this); !joined) return joined.error();
  return child;
}

Result<void> CudaStream::synchronize() const {
  if (auto r = context_->bind_to_thread(); !r) return r;
  return check(sys::cuStreamSynchronize(stream_handle_));
}

Result<CudaEvent> CudaStream::record_event(EventFlags flags) const {
  auto event = context_->new_event(flags);
  if (!event) return event;
  // If recording fails, the new event is destroyed on return.
  if (auto r = event.value().record(*this); !r) return r.error();
  return event;
}

// The wait is queued on the stream, and the calling thread does not block. Contexts are compared
// first, so a mismatch is reported without touching the thread's binding.
Result<void> CudaStream::wait(const CudaEvent& event) const {
  if (!same_context(*event.context(), *context_)) return DriverError(kInvalidContext);
  if (auto r = context_->bind_to_thread(); !r) return r;
  return check(sys::cuStreamWaitEvent(stream_handle_, event.event_handle(), 0));
}

Result<void> CudaStream::join(const CudaStream& other) const {
  const auto event = other.record_event();
  if (!event) return event.error();
  // The event is destroyed on return, possibly before the other stream reaches it. The driver
  // allows this and frees it once it has completed, so the queued wait still holds.
  return wait(event.value());
}

// ----- CudaEvent -----

void CudaEvent::destroy() noexcept {
  if (event_handle_ == nullptr) return;
  context_->store_pending_error(context_->bind_to_thread());
  // The handle is cleared as it is handed over, so a second destroy() returns at the null check,
  // even if the driver reported a failure.
  context_->store_pending_error(check(sys::cuEventDestroy_v2(std::exchange(event_handle_, {}))));
}

// Marks the stream's current end of queue. Recording the same event again replaces the earlier
// mark.
Result<void> CudaEvent::record(const CudaStream& stream) const {
  if (!same_context(*stream.context(), *context_)) return DriverError(kInvalidContext);
  if (auto r = context_->bind_to_thread(); !r) return r;
  return check(sys::cuEventRecord(event_handle_, stream.stream_handle()));
}

Result<void> CudaEvent::synchronize() const {
  if (auto r = context_->bind_to_thread(); !r) return r;
  return check(sys::cuEventSynchronize(event_handle_));
}

// This event is the start and the argument the end. Both are waited for first, because the driver
// gives no time while either is unfinished, so the call may block.
Result<float> CudaEvent::elapsed_ms(const CudaEvent& end) const {
  if (!same_context(*end.context(), *context_)) return DriverError(kInvalidContext);
  if (auto r = context_->bind_to_thread(); !r) return r.error();
  if (auto r = synchronize(); !r) return r.error();
  if (auto r = end.synchronize(); !r) return r.error();
  return with_output<float>(
      [&](float* out) { return sys::cuEventElapsedTime(out, event_handle_, end.event_handle_); });
}

// A failed query reads as false, just like an event that has not been reached yet.
bool CudaEvent::is_complete() const { return sys::cuEventQuery(event_handle_) == CUDA_SUCCESS; }

// ----- SyncOnDrop -----

SyncOnDrop::~SyncOnDrop() {
  if (stream_ == nullptr) return;
  // The record or synchronisation reaches the driver even while an error is pending.
  EveryStep steps(*stream_->context());
  // Recording returns at once and leaves a mark for others to wait on, or does nothing without an
  // event; the other kind blocks this thread until the stream's work is done.
  if (kind_ == Kind::kRecord) {
    if (event_ != nullptr) steps.keep(event_->record(*stream_));
  } else {
    steps.keep(stream_->synchronize());
  }
}

}  // namespace vorlin::driver::safe
