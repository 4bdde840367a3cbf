// The entry of a solver module: the two exports every module has, entry_point and help, around
// a solver function of the author's.
//
//   #include "zev/entry.hpp"
//   zev::Result<void> solve(const zev::Challenge&, const zev::SaveSolution&,
//                           const std::optional<nlohmann::json>& hyperparameters,
//                           std::shared_ptr<zev::CudaModule>, std::shared_ptr<zev::CudaStream>,
//                           const zev::HostInfo&);
//   void print_help();
//   ZEV_SOLVER_MODULE(solve, print_help)
//
// entry_point reads the hyperparameter text (one JSON object, else a panic) and calls the solver.
// A panic on the way, also one deferred by a destructor that ran in it (zev::defer_panic), becomes
// the error "Panic occurred calling solve_challenge"; an author's module first writes the panic's
// message to standard error, so that whoever runs it sees why. Needs the zev_entry library (the
// hyperparameter reader), which the zev::solver target brings.
#pragma once

#include <cstdio>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "hyperparameters.hpp"
#include "zev/abi.hpp"
#include "zev/error.hpp"
#include "zev/panic.hpp"

namespace zev::entry {

inline constexpr const char* kPanicMessage = "Panic occurred calling solve_challenge";

// What becomes of a captured panic's own message.
enum class PanicText {
  kDiscard,           // the error alone
  kToStandardError,   // "zev: panic in the solver: <message>" on standard error, then the error
};

// Runs `solve` (which returns a Result<void>) under the capture: a panic raised in it, or one
// deferred by a destructor that ran in it, becomes the error kPanicMessage. Otherwise solve's
// result is returned.
template <PanicText text = PanicText::kDiscard, class Solve>
Result<void> capture_panics(Solve&& solve) {
  std::optional<Result<void>> result;
  if constexpr (text == PanicText::kDiscard) {
    try {
      result.emplace(std::forward<Solve>(solve)());
      raise_deferred_panic();
    } catch (...) {
      // A panic deferred while this one unwound belongs to the same failed call.
      discard_deferred_panic();
      result.emplace(Error(kPanicMessage));
    }
  } else {
    try {
      result.emplace(std::forward<Solve>(solve)());
      raise_deferred_panic();
    } catch (const std::exception& e) {
      discard_deferred_panic();
      std::fprintf(stderr, "zev: panic in the solver: %s\n", e.what());
      std::fflush(stderr);
      result.emplace(Error(kPanicMessage));
    } catch (...) {
      discard_deferred_panic();
      std::fputs("zev: panic in the solver (not a std::exception)\n", stderr);
      std::fflush(stderr);
      result.emplace(Error(kPanicMessage));
    }
  }
  return std::move(*result);
}

// The body of entry_point: the hyperparameter text read into JSON, then `solver` called with the
// challenge, save_solution, the JSON (empty when the host gave none), the module, the stream and
// host_info, all under capture_panics. The references are owned here in this order, so that
// after a failed reading the text goes first, then the module reference, then the stream's.
template <PanicText text, class Solver>
Result<void> call_solver(Solver&& solver, const Challenge& challenge,
                         const SaveSolution& save_solution, Hyperparameters hyperparameters,
                         std::shared_ptr<CudaModule> module, std::shared_ptr<CudaStream> stream,
                         const HostInfo& host_info) {
  return capture_panics<text>(
      [&]() -> Result<void> {
        std::shared_ptr<CudaStream> owned_stream = std::move(stream);
        std::shared_ptr<CudaModule> owned_module = std::move(module);
        Hyperparameters owned_text = std::move(hyperparameters);
        std::optional<nlohmann::json> parsed;
        if (owned_text.has_value()) {
          parsed = read_hyperparameters(owned_text->view());
          owned_text.reset();
        }
        return std::forward<Solver>(solver)(challenge, save_solution, parsed,
                                            std::move(owned_module), std::move(owned_stream),
                                            host_info);
      });
}

}  // namespace zev::entry

// Defines the module's two exports: entry_point calls `solve` through zev::entry::call_solver
// (a panic's message goes to standard error), help calls `help_function`. Use it once, in one
// source file of the module.
#define ZEV_SOLVER_MODULE(solve, help_function)                                                   \
  _Pragma("clang diagnostic push")                                                                \
  _Pragma("clang diagnostic ignored \"-Wreturn-type-c-linkage\"")                                 \
  extern "C" __attribute__((visibility("default"))) zev::Result<void> entry_point(                \
      const zev::Challenge& challenge, const zev::SaveSolution& save_solution,                    \
      zev::Hyperparameters hyperparameters, std::shared_ptr<zev::CudaModule> module,              \
      std::shared_ptr<zev::CudaStream> stream, const zev::HostInfo& host_info) {                  \
    return zev::entry::call_solver<zev::entry::PanicText::kToStandardError>(                      \
        solve, challenge, save_solution, std::move(hyperparameters), std::move(module),           \
        std::move(stream), host_info);                                                            \
  }                                                                                               \
  _Pragma("clang diagnostic pop")                                                                 \
  /* A panic inside the help has nowhere to go: noexcept turns it into an abort. */               \
  extern "C" __attribute__((visibility("default"))) void help() noexcept { help_function(); }
