// The device layer's handle classes: a GPU with its primary context (CudaContext), ordered queues
// of device work on it (CudaStream), markers on those queues (CudaEvent) and the scope guard that
// records or synchronises on scope exit (SyncOnDrop).
//
// Contexts and streams are shared handles (std::shared_ptr); an event has one owner and keeps a
// shared reference to its context, so a context lives until the last object made from it is
// gone. Every operation that works on a context starts with its pending error: a failure that a
// destructor or scope guard could not return is reported by the next operation instead.
// Destructors never fail; their failing steps become the context's pending error.
//
// The typed buffers (CudaSlice, slice.hpp) and the kernel launch (launch.hpp) build on these.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "driver/result.hpp"
#include "zev/panic.hpp"

namespace vorlin::driver::safe {

using result::DriverError;
template <class T>
using Result = result::Result<T>;

class CudaContext;
class CudaStream;
class CudaEvent;
class CudaModule;
class CudaFunction;
class LaunchArgs;
struct Ptx;
template <class T>
class CudaSlice;

// A reader-writer lock around a value that is poisoned when a thread unwinds (panics) while it
// holds the lock for writing: the value may be half-changed, so every later lock of it panics.
template <class T>
class RwLock {
 public:
  explicit RwLock(T value = T{}) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value)
        : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    // Marks the lock poisoned when the guard goes away during unwinding; unlocks afterwards.
    ~WriteGuard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class RwLock;
    WriteGuard(std::unique_lock<std::shared_mutex> lock, RwLock* owner)
        : lock_(std::move(lock)), owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    std::unique_lock<std::shared_mutex> lock_;
    RwLock* owner_;
    int exceptions_;
  };

  // Both panic when the lock is poisoned.
  ReadGuard read() const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) panic_poisoned();
    return ReadGuard(std::move(lock), &value_);
  }
  WriteGuard write() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) panic_poisoned();
    return WriteGuard(std::move(lock), this);
  }
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  [[noreturn]] static void panic_poisoned() {
    zev::panic("PoisonError: a thread failed while holding this lock for writing");
  }

  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

// Event flags as the driver takes them; absent flags mean CU_EVENT_DISABLE_TIMING.
using EventFlags = std::optional<unsigned>;

// The GPU fuel of one run as the host counts it, beside the device module's own count: the host
// makes it with the run's limit and hands it to the fuel-check stream it gives the module; every
// metering step on that stream (and on the streams forked from it) adds the fuel it takes, and a
// total beyond the limit fails the launch with ZEV_ERROR_OUT_OF_FUEL whatever the device module
// says. It lives in the host's memory, where device code cannot reach it, and only the metering
// step adds to it, so after the call the host judges the run from it.
class GpuFuelAccount {
 public:
  static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

  explicit GpuFuelAccount(std::uint64_t limit = kUnlimited) : limit_(limit) {}
  GpuFuelAccount(const GpuFuelAccount&) = delete;
  GpuFuelAccount& operator=(const GpuFuelAccount&) = delete;

  std::uint64_t limit() const { return limit_; }
  // The fuel the metering steps have taken so far (saturating at 2^64 - 1).
  std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  // Out of fuel once the total passes the limit; equality passes.
  bool out_of_fuel(std::uint64_t more = 0) const;

 private:
  friend class LaunchArgs;
  // Adds the fuel of one metering step; returns the new total.
  std::uint64_t add(std::uint64_t fuel);

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// One GPU: the device's primary context and the tracking state the system keeps for it.
class CudaContext : public std::enable_shared_from_this<CudaContext> {
  struct Private {};

 public:
  // Retains the primary context of device `device_ordinal` and makes it current on this thread.
  static Result<std::shared_ptr<CudaContext>> create(std::size_t device_ordinal);
  static Result<int> device_count();

  CudaContext(Private, std::size_t device_ordinal, CUdevice device, CUcontext context,
              bool async_alloc_supported);
  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;
  ~CudaContext();

  CUcontext context_handle() const { return context_handle_; }
  CUdevice device_handle() const { return device_handle_; }
  std::size_t device_ordinal() const { return device_ordinal_; }
  bool async_alloc_supported() const { return async_alloc_supported_; }

  // Makes the context current on the calling thread unless it already is; reports a pending
  // error first.
  Result<void> bind_to_thread() const;

  Result<std::string> name() const;
  Result<std::array<std::uint8_t, 16>> uuid() const;
  Result<int> attribute(CUdevice_attribute attr) const;
  Result<void> synchronize() const;
  Result<void> set_blocking_synchronize() const;
  Result<void> set_flags(unsigned flags) const;

  bool is_in_multi_stream_mode() const { return stream_count() != 0; }
  std::uint64_t stream_count() const { return stream_count_.load(std::memory_order_relaxed); }

  bool is_event_tracking() const { return event_tracking_.load(); }
  void enable_event_tracking() { event_tracking_.store(true); }
  void disable_event_tracking() { event_tracking_.store(false); }

  // Switches device memory accounting on, with `limit` bytes as the device memory limit (0: no
  // limit). Only the first call has an effect: tracking stays on and its limit stays fixed.
  std::shared_ptr<CudaContext> enable_memory_tracking(std::uint64_t limit);
  bool is_memory_tracking() const { return memory_tracking_.load(); }
  std::uint64_t device_memory_limit() const { return device_memory_limit_.load(); }
  std::uint64_t device_memory_used() const { return *device_memory_used_.read(); }
  std::uint64_t get_host_memory_usage() const { return *host_memory_used_.read(); }

  // Streams on this context. The default and fuel-check streams are the context's own default
  // stream (no vendor call); new_stream creates a non-blocking stream and enters multi-stream
  // mode, first finishing all queued work when event tracking is on.
  //
  // Every launch on a fuel-check stream is checked by "finalize_kernel" of the host's device
  // module, `device_module`, whatever module the launched kernel comes from; the fuel the steps
  // take is also added to `account`. Without a module named, the context's device module (below)
  // is the one; without an account, the latest one given to this context (if any).
  std::shared_ptr<CudaStream> default_stream();
  std::shared_ptr<CudaStream> fuel_check_stream(std::shared_ptr<CudaModule> device_module = {},
                                                std::shared_ptr<GpuFuelAccount> account = {});
  Result<std::shared_ptr<CudaStream>> new_stream();

  Result<CudaEvent> new_event(EventFlags flags = std::nullopt);

  // Loads device code; the module keeps a shared reference to the context. The first module
  // loaded on the context is its device module: the host loads its own before it hands any
  // stream to solver code.
  Result<std::shared_ptr<CudaModule>> load_module(const Ptx& ptx);
  // The context's device module while it is loaded; null otherwise.
  std::shared_ptr<CudaModule> device_module() const;

  // The pending error: taken (and so reported once) by check_err, stored by operations that
  // cannot return their failure.
  Result<void> check_err() const { return pending_error_.check(); }
  template <class T>
  void store_pending_error(const Result<T>& result) const {
    pending_error_.store(result);
  }
  void store_pending_error(DriverError error) const { pending_error_.store(error); }
  // Puts back an error taken by check_err unless a later one has been stored since.
  void restore_pending_error(DriverError error) const { pending_error_.restore(error); }

 private:
  friend class CudaStream;

  // Stream counting for new_stream, fork and the streams' destructor.
  void add_stream() { stream_count_.fetch_add(1, std::memory_order_relaxed); }
  void remove_stream() { stream_count_.fetch_sub(1, std::memory_order_relaxed); }

  // Device memory accounting of the buffers, reached through their stream (memory.cpp).
  //
  // Ends the process with status 82, before any vendor call, when tracking is on with a limit
  // and `bytes` more would pass it. Equality passes.
  void check_device_memory_limit(std::uint64_t bytes) const;
  // Counts an allocation of `bytes` while tracking is on.
  void count_device_memory(std::uint64_t bytes);
  // Takes back a release of `bytes` while tracking is on. A buffer made before tracking was on
  // was never counted; its release takes away at most what the context has counted, and the
  // process-wide counter falls by the same amount, so neither goes below what was counted.
  void uncount_device_memory(std::uint64_t bytes);

  CUcontext context_handle_;
  std::size_t device_ordinal_;
  std::atomic<std::uint64_t> stream_count_{0};
  std::atomic<std::uint64_t> device_memory_limit_{0};
  RwLock<std::uint64_t> device_memory_used_{0};
  RwLock<std::uint64_t> host_memory_used_{0};
  CUdevice device_handle_;
  mutable result::PendingError pending_error_;
  std::atomic<bool> event_tracking_{true};
  std::atomic<bool> memory_tracking_{false};
  bool async_alloc_supported_;
  mutable std::mutex device_module_mutex_;
  std::weak_ptr<CudaModule> device_module_;
  bool device_module_set_ = false;
  std::shared_ptr<GpuFuelAccount> fuel_account_;  // the latest the host gave a fuel-check stream
};

// The same context: one object, or the same device, primary context and ordinal.
bool same_context(const CudaContext& a, const CudaContext& b);

// An ordered queue of device work. A null handle is the context's default stream; `fuel_check`
// streams run the metering step after every kernel launch (launch.hpp).
class CudaStream : public std::enable_shared_from_this<CudaStream> {
  struct Private {};

 public:
  CudaStream(Private, std::shared_ptr<CudaContext> context, CUstream handle, bool fuel_check,
             std::shared_ptr<CudaModule> metering_module = {},
             std::shared_ptr<GpuFuelAccount> fuel_account = {});
  CudaStream(const CudaStream&) = delete;
  CudaStream& operator=(const CudaStream&) = delete;
  ~CudaStream();

  const std::shared_ptr<CudaContext>& context() const { return context_; }
  CUstream stream_handle() const { return stream_handle_; }
  bool fuel_check() const { return fuel_check_; }
  // The module whose "finalize_kernel" checks the launches on a fuel-check stream: the one the
  // stream was made for, else the context's device module; null when there is none.
  std::shared_ptr<CudaModule> metering_module() const;
  // The host's count of this stream's GPU fuel; null when the host gave none.
  std::shared_ptr<const GpuFuelAccount> fuel_account() const { return fuel_account_; }

  // A new non-blocking stream that starts after everything queued here so far (by a join, not a
  // context synchronisation); it counts towards multi-stream mode. A fork of a fuel-check stream
  // is a fuel-check stream, checked by the same module and counted in the same account.
  Result<std::shared_ptr<CudaStream>> fork();
  Result<void> synchronize() const;
  Result<CudaEvent> record_event(EventFlags flags = std::nullopt) const;
  // Later work on this stream waits for `event`. An event of another context is refused with
  // CUDA_ERROR_INVALID_CONTEXT before any vendor call.
  Result<void> wait(const CudaEvent& event) const;
  // Later work on this stream runs after everything queued on `other` so far.
  Result<void> join(const CudaStream& other) const;

  // Device buffers on this stream (defined in slice.hpp).
  template <class T>
  Result<CudaSlice<T>> alloc(std::uint64_t len);
  template <class T>
  Result<CudaSlice<T>> alloc_zeros(std::uint64_t len);
  template <class T>
  Result<CudaSlice<T>> memcpy_stod(std::span<const T> src);
  template <class T>
  Result<std::vector<T>> memcpy_dtov(const CudaSlice<T>& src);

  // The arguments of one launch of `function` on this stream (launch.hpp).
  LaunchArgs launch_builder(const CudaFunction& function);

 private:
  friend class CudaContext;
  friend class LaunchArgs;
  template <class T>
  friend class CudaSlice;

  // The device-memory steps of the buffers (memory.cpp), compiled in the layer: the only way
  // from a buffer operation to the driver's allocation, fill and copy entries.
  //
  // Checks the device memory limit (exit status 82), binds the context, allocates `bytes` (none:
  // more than 64 bits, refused as out of memory) and counts them.
  Result<CUdeviceptr> device_alloc(std::optional<std::uint64_t> bytes);
  // Queues the release of `ptr` on this stream and takes its bytes back from the counts.
  Result<void> device_free(CUdeviceptr ptr, std::uint64_t bytes);
  Result<void> device_fill_zero(CUdeviceptr ptr, std::uint64_t bytes) const;
  Result<void> device_copy_in(CUdeviceptr dst, const void* src, std::uint64_t bytes) const;
  Result<void> device_copy_out(void* dst, CUdeviceptr src, std::uint64_t bytes) const;

  std::shared_ptr<CudaContext> context_;
  CUstream stream_handle_;
  bool fuel_check_;
  std::shared_ptr<CudaModule> metering_module_;
  std::shared_ptr<GpuFuelAccount> fuel_account_;
};

// A marker on a stream. One owner; destroyed with its owner.
class CudaEvent {
 public:
  CudaEvent(std::shared_ptr<CudaContext> context, CUevent handle)
      : context_(std::move(context)), event_handle_(handle) {}
  CudaEvent(CudaEvent&& other) noexcept
      : context_(std::move(other.context_)),
        event_handle_(std::exchange(other.event_handle_, {})) {}
  CudaEvent& operator=(CudaEvent&& other) noexcept {
    if (this != &other) {
      destroy();
      context_ = std::move(other.context_);
      event_handle_ = std::exchange(other.event_handle_, {});
    }
    return *this;
  }
  ~CudaEvent() { destroy(); }

  const std::shared_ptr<CudaContext>& context() const { return context_; }
  CUevent event_handle() const { return event_handle_; }

  // Records the event on `stream`; a stream of another context is refused with
  // CUDA_ERROR_INVALID_CONTEXT before any vendor call.
  Result<void> record(const CudaStream& stream) const;
  Result<void> synchronize() const;
  // Milliseconds from this event to `end`, once both are reached.
  Result<float> elapsed_ms(const CudaEvent& end) const;
  // True once the device has passed the event. Any failure of the query counts as not complete;
  // nothing becomes pending.
  bool is_complete() const;

 private:
  void destroy() noexcept;

  std::shared_ptr<CudaContext> context_;
  CUevent event_handle_;
};

// The steps of an operation that cannot return its failures (a buffer's release, the waits and
// records around a fill or copy, a scope guard) must all reach the driver: a release that skipped
// a wait could hand memory back under a writer on another stream. But each step is a gated
// operation, which would find an earlier step's failure pending and fail with it before its
// vendor call. So for the duration of the sequence the pending error is kept here instead: an
// error pending when it starts is set aside, and every step's failure is collected. When the
// sequence ends, its first failure becomes the context's pending error; without one, the error
// set aside is put back (unless another has been stored meanwhile).
class EveryStep {
 public:
  explicit EveryStep(const CudaContext& ctx) : ctx_(ctx), earlier_(ctx.check_err()) {}
  EveryStep(const EveryStep&) = delete;
  EveryStep& operator=(const EveryStep&) = delete;
  ~EveryStep() {
    collect();
    if (first_) {
      ctx_.store_pending_error(*first_);
    } else if (!earlier_) {
      ctx_.restore_pending_error(earlier_.error());
    }
  }

  // The result of one step. Also collects what the step (or another user of the context) left
  // pending, so that the next step finds nothing there.
  template <class T>
  void keep(const Result<T>& result) {
    if (!result && !first_) first_ = result.error();
    collect();
  }
  void collect() {
    if (auto pending = ctx_.check_err(); !pending && !first_) first_ = pending.error();
  }

 private:
  const CudaContext& ctx_;
  const Result<void> earlier_;
  std::optional<DriverError> first_;
};

// A scope guard: on scope exit either records an event (if any) on a stream, or synchronises a
// stream (if any). A failure goes to the pending error of the stream's context. It borrows what
// it refers to.
class SyncOnDrop {
 public:
  static SyncOnDrop record_event(const CudaEvent* event, const CudaStream& stream) {
    return SyncOnDrop(Kind::kRecord, event, &stream);
  }
  static SyncOnDrop sync_stream(const CudaStream* stream) {
    return SyncOnDrop(Kind::kSynchronize, nullptr, stream);
  }
  SyncOnDrop(const SyncOnDrop&) = delete;
  SyncOnDrop& operator=(const SyncOnDrop&) = delete;
  ~SyncOnDrop();

 private:
  enum class Kind { kRecord, kSynchronize };
  SyncOnDrop(Kind kind, const CudaEvent* event, const CudaStream* stream)
      : kind_(kind), event_(event), stream_(stream) {}

  Kind kind_;
  const CudaEvent* event_;
  const CudaStream* stream_;
};

}  // namespace vorlin::driver::safe
