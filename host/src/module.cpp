/*
 * Loads a shared object with dlopen and gives the host access to its counters and its two
 * functions by symbol name. The constructor insists on five counters, so later accesses to those
 * dereference the address without a check. Counters are looked up again at each access, while the
 * functions are resolved once and tested for null when called.
 */
#include "zev/host/module.hpp"

#include <dlfcn.h>

#include <atomic>
#include <stdexcept>

namespace zev::host {
namespace {

template <class T>
T load_counter(void* p) {
  // Relaxed order makes each read whole but orders nothing between counters, so a snapshot taken
  // while the module runs can mix moments. T must match the symbol's width, and p must not be
  // null.
  return std::atomic_ref<T>(*static_cast<T*>(p)).load(std::memory_order_relaxed);
}

}  // namespace

LoadedModule::LoadedModule(const std::string& path) : path_(path) {
  // RTLD_NOW binds functions here, so an unresolved one fails the load and not a later call, and
  // no lazy binding later overwrites a patched slot. RTLD_LOCAL keeps the module's symbols from
  // resolving those of objects loaded afterwards.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* err = dlerror();
    throw std::runtime_error("cannot load module " + path + ": " + (err ? err : "unknown error"));
  }
  // A missing function is no load error: the pointer stays null and the matching method throws.
  entry_point_ = reinterpret_cast<EntryPointFn*>(dlsym(handle_, kEntryPointName));
  help_ = reinterpret_cast<HelpFn*>(dlsym(handle_, kHelpName));
  for (const char* name : {"__fuel_remaining", "__runtime_signature", "__curr_memory_usage",
                           "__total_memory_usage", "__max_memory_usage"}) {
    if (symbol(name) == nullptr) {
      throw std::runtime_error("module " + path + " does not export " + name);
    }
  }
}

void* LoadedModule::symbol(const char* name) const { return dlsym(handle_, name); }

Counters LoadedModule::counters() const {
  Counters c;
  c.fuel_remaining = load_counter<std::int64_t>(symbol("__fuel_remaining"));
  c.runtime_signature = load_counter<std::uint64_t>(symbol("__runtime_signature"));
  c.curr_memory_usage = load_counter<std::int64_t>(symbol("__curr_memory_usage"));
  c.total_memory_usage = load_counter<std::int64_t>(symbol("__total_memory_usage"));
  c.max_memory_usage = load_counter<std::int64_t>(symbol("__max_memory_usage"));
  // An absent counter gives nullopt, which stays distinct from one that is present and holds 0.
  auto optional = [&](const char* name) -> std::optional<std::uint64_t> {
    void* p = symbol(name);
    if (p == nullptr) return std::nullopt;
    return load_counter<std::uint64_t>(p);
  };
  c.vorlin_fuel_used = optional("__vorlin_fuel_used");
  c.vorlin_runtime_signature = optional("__vorlin_runtime_signature");
  c.vorlin_host_memory_used = optional("__vorlin_host_memory_used");
  c.vorlin_device_memory_used = optional("__vorlin_device_memory_used");
  return c;
}

void LoadedModule::set_fuel_remaining(std::int64_t fuel) {
  std::atomic_ref<std::int64_t>(*static_cast<std::int64_t*>(symbol("__fuel_remaining")))
      .store(fuel, std::memory_order_relaxed);
}

Result<void> LoadedModule::entry_point(const Challenge& challenge,
                                       const SaveSolution& save_solution,
                                       Hyperparameters hyperparameters,
                                       std::shared_ptr<CudaModule> module,
                                       std::shared_ptr<CudaStream> stream,
                                       const HostInfo& host_info) const {
  if (entry_point_ == nullptr) throw std::runtime_error("module " + path_ + " has no entry_point");
  // Exceptions thrown by the module pass through here to the caller.
  return entry_point_(challenge, save_solution, std::move(hyperparameters), std::move(module),
                      std::move(stream), host_info);
}

void LoadedModule::help() const {
  if (help_ == nullptr) throw std::runtime_error("module " + path_ + " has no help");
  help_();
}

}  // namespace zev::host
