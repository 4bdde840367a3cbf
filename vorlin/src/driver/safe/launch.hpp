// Device code: loaded modules (CudaModule), kernels in them (CudaFunction), the arguments of one
// launch (LaunchArgs) and the metered launch.
//
// A launch orders itself against other work on the buffers it is given: in multi-stream mode the
// stream first waits for the buffers' events and records them after the kernel. On a fuel-check
// stream every launch is followed by the metering step: the fuel that math-library calls have
// charged since the previous step is handed to the module's "finalize_kernel", and a non-zero
// verdict fails the launch with ZEV_ERROR_OUT_OF_FUEL.
//
// The launch's ordering steps are defined in this header so that they are compiled, and metered,
// with the code that calls it. The kernel itself is queued by the layer's compiled code
// (launch.cpp), which runs the metering step after it on every fuel-check stream: no path from
// solver code reaches the driver's launch entry without it. Module and function handling lives in
// module.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "driver/result.hpp"
#include "driver/safe/core.hpp"
#include "driver/safe/slice.hpp"

namespace vorlin::driver::safe {

// Device code to load: an image (bytes handed to the driver unchanged), source text, or the path
// of a file.
struct Ptx {
  struct Image {
    std::vector<unsigned char> bytes;
  };
  struct Src {
    std::string text;
  };
  struct File {
    std::filesystem::path path;
  };
  std::variant<Image, Src, File> code;

  static Ptx from_image(std::vector<unsigned char> bytes) { return {Image{std::move(bytes)}}; }
  static Ptx from_src(std::string text) { return {Src{std::move(text)}}; }
  static Ptx from_file(std::filesystem::path path) { return {File{std::move(path)}}; }
};

// Three counts of a launch's grid (blocks) or block (threads).
struct Dim3 {
  unsigned x = 1;
  unsigned y = 1;
  unsigned z = 1;
};

// The launch dimensions that the cluster occupancy queries take.
struct LaunchConfig {
  Dim3 grid_dim;
  Dim3 block_dim;
  unsigned shared_mem_bytes = 0;
};

// A loaded module; it stays loaded while any holder or any of its functions refers to it.
class CudaModule : public std::enable_shared_from_this<CudaModule> {
  struct Private {};

 public:
  CudaModule(Private, std::shared_ptr<CudaContext> context, CUmodule handle)
      : context_(std::move(context)), module_handle_(handle) {}
  CudaModule(const CudaModule&) = delete;
  CudaModule& operator=(const CudaModule&) = delete;
  ~CudaModule();

  const std::shared_ptr<CudaContext>& context() const { return context_; }
  CUmodule module_handle() const { return module_handle_; }

  // The kernel `name`. No pending-error check and no binding: a lookup only reads the module.
  // An embedded NUL in the name is a panic.
  Result<CudaFunction> load_function(std::string_view name);

 private:
  friend class CudaContext;
  std::shared_ptr<CudaContext> context_;
  CUmodule module_handle_;
};

// A kernel of a module. One owner; it keeps its module loaded. Its queries are single vendor
// calls, without pending-error check or binding.
class CudaFunction {
 public:
  CudaFunction(std::shared_ptr<CudaModule> module, CUfunction handle)
      : module_(std::move(module)), function_handle_(handle) {}

  const std::shared_ptr<CudaModule>& module() const { return module_; }
  CUfunction function_handle() const { return function_handle_; }

  Result<std::size_t> occupancy_available_dynamic_smem_per_block(int num_blocks,
                                                                 int block_size) const;
  Result<int> occupancy_max_active_blocks_per_multiprocessor(int block_size,
                                                             std::size_t dynamic_smem_size,
                                                             std::optional<unsigned> flags) const;
  // (minimum grid size, block size)
  Result<std::pair<int, int>> occupancy_max_potential_block_size(
      CUoccupancyB2DSize smem_callback, std::size_t dynamic_smem_size, int block_size_limit,
      std::optional<unsigned> flags) const;
  Result<int> occupancy_max_active_clusters(const LaunchConfig& dims,
                                            const CudaStream& stream) const;
  Result<int> occupancy_max_potential_cluster_size(const LaunchConfig& dims,
                                                   const CudaStream& stream) const;
  Result<void> set_attribute(CUfunction_attribute attribute, int value) const;
  Result<void> set_function_cache_config(CUfunc_cache config) const;

 private:
  std::shared_ptr<CudaModule> module_;
  CUfunction function_handle_;
};

namespace detail {

// A short list kept inline; longer lists move to the heap. Launches have a handful of
// parameters, and a launch should not allocate for them.
template <class T, std::size_t N>
class SmallList {
 public:
  void push_back(T value) {
    if (size_ < N) {
      inline_[size_] = value;
    } else {
      if (size_ == N) heap_.assign(inline_, inline_ + N);
      heap_.push_back(value);
    }
    ++size_;
  }
  T* data() { return size_ <= N ? inline_ : heap_.data(); }
  const T* data() const { return size_ <= N ? inline_ : heap_.data(); }
  std::size_t size() const { return size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }

 private:
  T inline_[N] = {};
  std::size_t size_ = 0;
  std::vector<T> heap_;
};

}  // namespace detail

// The before and after events of a launch that asked for them.
using LaunchEvents = std::optional<std::pair<CudaEvent, CudaEvent>>;

// The arguments of one launch. It borrows the stream, the function, the buffers and the values
// it is given: all of them must outlive the launch call.
class LaunchArgs {
 public:
  LaunchArgs(CudaStream& stream, const CudaFunction& function)
      : stream_(&stream), function_(&function) {}

  // A buffer the kernel only reads: in multi-stream mode the kernel waits for its writers and
  // records its read event.
  template <class T>
  LaunchArgs& arg(const CudaSlice<T>& buffer) {
    if (stream_->context()->is_in_multi_stream_mode()) {
      if (const CudaEvent* e = buffer.write_event()) waits_.push_back(e);
      if (const CudaEvent* e = buffer.read_event()) records_.push_back(e);
    }
    args_.push_back(buffer.device_ptr_address());
    return *this;
  }
  // A buffer the kernel writes (a non-const buffer): in multi-stream mode the kernel waits for
  // its readers and writers and records its write event.
  template <class T>
  LaunchArgs& arg(CudaSlice<T>& buffer) {
    if (stream_->context()->is_in_multi_stream_mode()) {
      if (const CudaEvent* e = buffer.read_event()) waits_.push_back(e);
      if (const CudaEvent* e = buffer.write_event()) waits_.push_back(e);
      if (const CudaEvent* e = buffer.write_event()) records_.push_back(e);
    }
    args_.push_back(buffer.device_ptr_address());
    return *this;
  }
  // A plain value, passed by its address.
  template <class T>
  LaunchArgs& arg(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>, "kernel parameters are plain values");
    args_.push_back(const_cast<T*>(&value));
    return *this;
  }
  // A temporary would be gone before the launch reads it.
  template <class T>
  LaunchArgs& arg(const T&& value) = delete;

  // Records an event with these flags right before and right after the kernel.
  LaunchArgs& launch_event_flags(unsigned flags) {
    launch_event_flags_ = flags;
    return *this;
  }

  // Queues the kernel on the stream, ordered by the buffers' events; on a fuel-check stream
  // then runs the metering step. Returns the before and after events if they were asked for.
  Result<LaunchEvents> launch(Dim3 grid_dim, Dim3 block_dim, unsigned shared_mem_bytes) {
    return run(grid_dim, block_dim, shared_mem_bytes, stream_->fuel_check());
  }

  std::span<const CudaEvent* const> waits() const { return {waits_.data(), waits_.size()}; }
  std::span<const CudaEvent* const> records() const { return {records_.data(), records_.size()}; }
  std::span<void* const> args() const { return {args_.data(), args_.size()}; }

 private:
  // The launch, with the metering step when `metered` (the metering step's own launch has none).
  Result<LaunchEvents> run(Dim3 grid_dim, Dim3 block_dim, unsigned shared_mem_bytes, bool metered);
  // Steps 4 to 7 of a launch, in the layer's compiled code (launch.cpp): the kernel, the after
  // event, the buffers' records, and the metering step when `metered`. Returns the after event
  // when the launch asked for events.
  Result<std::optional<CudaEvent>> queue(Dim3 grid_dim, Dim3 block_dim, unsigned shared_mem_bytes,
                                         bool metered);
  // The metering step after a launch on a fuel-check stream (launch.cpp).
  static Result<void> metering_step(CudaStream& stream);

  detail::SmallList<const CudaEvent*, 16> waits_;
  detail::SmallList<const CudaEvent*, 8> records_;
  detail::SmallList<void*, 16> args_;
  CudaStream* stream_;
  const CudaFunction* function_;
  EventFlags launch_event_flags_;
};

inline LaunchArgs CudaStream::launch_builder(const CudaFunction& function) {
  return LaunchArgs(*this, function);
}

inline Result<LaunchEvents> LaunchArgs::run(Dim3 grid, Dim3 block, unsigned shared_mem_bytes,
                                            bool metered) {
  CudaStream& stream = *stream_;
  if (auto r = stream.context()->bind_to_thread(); !r) return r.error();
  for (const CudaEvent* event : waits_) {
    if (auto r = stream.wait(*event); !r) return r.error();
  }
  std::optional<CudaEvent> before;
  if (launch_event_flags_) {
    auto event = stream.record_event(launch_event_flags_);
    if (!event) return event.error();
    before.emplace(std::move(event).value());
  }
  auto after = queue(grid, block, shared_mem_bytes, metered);
  if (!after) return after.error();
  if (!before) return Result<LaunchEvents>(LaunchEvents());
  return Result<LaunchEvents>(
      LaunchEvents(std::in_place, std::move(*before), std::move(*after.value())));
}

}  // namespace vorlin::driver::safe
