// Loading a module and calling it, as the benchmarking host does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zev/abi.hpp"

namespace zev::host {

// Every counter a module exports. The device layer's four are absent from modules without it.
struct Counters {
  std::int64_t fuel_remaining = 0;
  std::uint64_t runtime_signature = 0;
  std::int64_t curr_memory_usage = 0;
  std::int64_t total_memory_usage = 0;
  std::int64_t max_memory_usage = 0;
  std::optional<std::uint64_t> vorlin_fuel_used;
  std::optional<std::uint64_t> vorlin_runtime_signature;
  std::optional<std::uint64_t> vorlin_host_memory_used;
  std::optional<std::uint64_t> vorlin_device_memory_used;
};

class LoadedModule {
 public:
  // Opens the module with immediate binding in its own scope; throws std::runtime_error with the
  // loader's message when it cannot be opened or lacks an export.
  explicit LoadedModule(const std::string& path);
  // The module stays mapped until the process ends, as the host keeps it.
  ~LoadedModule() = default;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const std::string& path() const { return path_; }

  Counters counters() const;
  void set_fuel_remaining(std::int64_t fuel);

  Result<void> entry_point(const Challenge& challenge, const SaveSolution& save_solution,
                           Hyperparameters hyperparameters, std::shared_ptr<CudaModule> module,
                           std::shared_ptr<CudaStream> stream, const HostInfo& host_info) const;
  void help() const;

  // The loader's handle of the module.
  void* handle() const { return handle_; }
  // Any other symbol the module exports (nullptr when absent).
  void* symbol(const char* name) const;

 private:
  std::string path_;
  void* handle_ = nullptr;
  EntryPointFn* entry_point_ = nullptr;
  HelpFn* help_ = nullptr;
};

}  // namespace zev::host
