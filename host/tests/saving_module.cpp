// A module for the tool's tests that saves what it is told to: each element of the hyperparameter
// "saves" is one call of save_solution with that array of indexes; "fail" makes it return an error
// afterwards. It does no device work.
#include <optional>
#include <vector>

#include "hyperparameters.hpp"
#include "vector_search/records.hpp"
#include "zev/abi.hpp"

#define ZEV_EXPORT extern "C" __attribute__((visibility("default")))

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"

ZEV_EXPORT zev::Result<void> entry_point(const zev::Challenge&,
                                         const zev::SaveSolution& save_solution,
                                         zev::Hyperparameters hyperparameters,
                                         std::shared_ptr<zev::CudaModule>,
                                         std::shared_ptr<zev::CudaStream>, const zev::HostInfo&) {
  try {
    const nlohmann::json parsed = hyperparameters
                                      ? zev::entry::read_hyperparameters(hyperparameters->view())
                                      : nlohmann::json::object();
    for (const auto& save : parsed.value("saves", nlohmann::json::array())) {
      zev::Solution solution{save.get<std::vector<std::uint64_t>>()};
      if (auto saved = save_solution(solution); !saved) return saved;
    }
    if (parsed.value("fail", false)) return zev::Error("told to fail");
    return zev::Result<void>::success();
  } catch (...) {
    return zev::Error("Panic occurred calling solve_challenge");
  }
}

#pragma clang diagnostic pop

ZEV_EXPORT void help() noexcept {}
