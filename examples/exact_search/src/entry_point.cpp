// The module's two exports. entry_point reads the hyperparameters (one JSON object) and calls the
// solver; any panic on the way, also one deferred by a destructor (a cuBLAS handle that fails to
// be destroyed), becomes the error "Panic occurred calling solve_challenge", as in every zev
// module. help prints the solver's help.
#include <optional>

#include "capture.hpp"
#include "exact_search.hpp"
#include "hyperparameters.hpp"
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
    std::shared_ptr<zev::CudaStream> owned_stream = std::move(stream);
    std::shared_ptr<zev::CudaModule> owned_module = std::move(module);
    zev::Hyperparameters text = std::move(hyperparameters);
    std::optional<nlohmann::json> parsed;
    if (text.has_value()) {
      parsed = zev::entry::read_hyperparameters(text->view());
      text.reset();
    }
    return zev::examples::exact_search::solve_challenge(challenge, save_solution, parsed,
                                                        std::move(owned_module),
                                                        std::move(owned_stream), host_info);
  });
}

#pragma clang diagnostic pop

ZEV_EXPORT void help() noexcept { zev::examples::exact_search::help(); }
