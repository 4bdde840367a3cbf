#include "vector_search/solver.hpp"

#include <cstdio>

#include "zev/panic.hpp"

namespace zev::algorithms::vector_search {

Result<void> solve_challenge(const Challenge&, const SaveSolution&,
                             const std::optional<nlohmann::json>&,
                             std::shared_ptr<CudaModule> module, std::shared_ptr<CudaStream> stream,
                             const HostInfo&) {
  // Own the references first, so that they are released here whatever happens.
  std::shared_ptr<CudaModule> owned_module = std::move(module);
  std::shared_ptr<CudaStream> owned_stream = std::move(stream);
  Error error(kRetiredMessage);
  owned_stream.reset();
  owned_module.reset();
  return error;
}

void help() {
  // To a file or a pipe standard output is fully buffered, so a write only fails when it is
  // flushed: flush here, where the failure can still be noticed.
  if (std::fputs(kHelpText, stdout) == EOF || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) == EOF || std::ferror(stdout) != 0) {
    zev::panic("failed printing to stdout");
  }
}

}  // namespace zev::algorithms::vector_search
