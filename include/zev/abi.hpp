// The host-module boundary: the types of the two exported functions of a module.
//
// Host and module include this same header and are built by the same compiler with the same
// flags, so the C++ types below have one layout on both sides. The exports have C names so that
// the host finds them by name.
#pragma once

#include <memory>
#include <optional>

#include "zev/error.hpp"
#include "zev/host_string.hpp"

namespace zev::challenges::vector_search {
class Challenge;
struct Solution;
}  // namespace zev::challenges::vector_search

namespace vorlin::driver::safe {
class CudaModule;
class CudaStream;
}  // namespace vorlin::driver::safe

namespace zev {

using Challenge = challenges::vector_search::Challenge;
using Solution = challenges::vector_search::Solution;
using CudaModule = vorlin::driver::safe::CudaModule;
using CudaStream = vorlin::driver::safe::CudaStream;

// The callable through which a solver hands over the solutions it finds: two machine words.
struct SaveSolution {
  void* context;
  Result<void> (*call)(void* context, const Solution& solution);

  Result<void> operator()(const Solution& solution) const { return call(context, solution); }
};

// What the host tells the solver about itself. The module passes it on unread.
struct HostInfo {
  std::uint32_t abi_version = 1;
  std::uint32_t device_ordinal = 0;
};

// The optional hyperparameter text; its storage is on the host heap and the callee releases it.
using Hyperparameters = std::optional<HostString>;

using EntryPointFn = Result<void>(const Challenge& challenge, const SaveSolution& save_solution,
                                  Hyperparameters hyperparameters,
                                  std::shared_ptr<CudaModule> module,
                                  std::shared_ptr<CudaStream> stream, const HostInfo& host_info);
using HelpFn = void();

inline constexpr const char* kEntryPointName = "entry_point";
inline constexpr const char* kHelpName = "help";

}  // namespace zev
