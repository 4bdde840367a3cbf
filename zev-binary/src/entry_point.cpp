// The module's two exports: entry_point (solve one instance) and help.
//
// Both are metered like all module code; the build adds the commit of the thread's meters
// immediately before each of them returns.
#include <optional>

#include "zev/entry.hpp"
#include "hyperparameters.hpp"
#include "vector_search/solver.hpp"
#include "zev/abi.hpp"

#define ZEV_EXPORT extern "C" __attribute__((visibility("default")))

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"

ZEV_EXPORT zev::Result<void> entry_point(const zev::Challenge& challenge,
                                         const zev::SaveSolution& save_solution,
                                         zev::Hyperparameters hyperparameters,
                                         std::shared_ptr<zev::CudaModule> module,
                                         std::shared_ptr<zev::CudaStream> stream,
                                         const zev::HostInfo& host_info) {
  return zev::entry::capture_panics([&]() -> zev::Result<void> {
    // Owned here in this order, so that after a failed reading the text goes first, then the
    // module reference, then the stream reference.
    std::shared_ptr<zev::CudaStream> owned_stream = std::move(stream);
    std::shared_ptr<zev::CudaModule> owned_module = std::move(module);
    zev::Hyperparameters text = std::move(hyperparameters);

    std::optional<nlohmann::json> parsed;
    if (text.has_value()) {
      parsed = zev::entry::read_hyperparameters(text->view());
      text.reset();
    }
    return zev::algorithms::vector_search::solve_challenge(challenge, save_solution, parsed,
                                                           std::move(owned_module),
                                                           std::move(owned_stream), host_info);
  });
}

#pragma clang diagnostic pop

// A panic inside the solver's help has nowhere to go: noexcept turns it into an abort.
ZEV_EXPORT void help() noexcept { zev::algorithms::vector_search::help(); }
