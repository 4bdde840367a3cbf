// The module's vector_search solver. It is retired: every solve ends with an error.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "zev/abi.hpp"

namespace zev::algorithms::vector_search {

inline constexpr const char* kRetiredMessage = "This algorithm is no longer compatible.";
inline constexpr const char* kHelpText = "No help information available.";

// Solves one instance. Takes over one reference each of module and stream and releases both
// before it returns (also while unwinding).
Result<void> solve_challenge(const Challenge& challenge, const SaveSolution& save_solution,
                             const std::optional<nlohmann::json>& hyperparameters,
                             std::shared_ptr<CudaModule> module,
                             std::shared_ptr<CudaStream> stream, const HostInfo& host_info);

// Writes the solver's help text and a line feed to standard output; a failed write panics.
void help();

}  // namespace zev::algorithms::vector_search
