// The fault sweep over a whole solve: the example solver module (examples/exact_search), loaded
// as the host loads it, solves a generated instance on a metered stream while every vendor call
// position of the solve (and of the release of everything afterwards) fails in turn.
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "device_support.hpp"
#include "fault_sweep.hpp"
#include "lib.hpp"
#include "zev/abi.hpp"
#include "zev/host/module.hpp"

namespace zev::challenges::vector_search::testing {
namespace {

constexpr std::uint32_t kQueries = 10;
constexpr const char* kPanicError = "Panic occurred calling solve_challenge";

const zev::host::LoadedModule& solver_module() {
  static const zev::host::LoadedModule* m = [] {
    auto* loaded = new zev::host::LoadedModule(EXACT_SEARCH_MODULE);
    loaded->set_fuel_remaining(std::numeric_limits<std::int64_t>::max() / 2);
    return loaded;
  }();
  return *m;
}

// In multi-stream mode a second, unused stream is alive, so that every buffer of the instance
// and of the solve is ordered by its events.
RunOutcome solve_run(bool multi_stream, const std::function<void()>& arm) {
  RunOutcome out;
  auto ctx = take(safe::CudaContext::create(0));
  ctx->enable_memory_tracking(0);
  {
    std::shared_ptr<safe::CudaStream> other;
    if (multi_stream) other = take(ctx->new_stream());
    auto module = take(ctx->load_module(safe::Ptx::from_file(ZEV_DEVICE_MODULE_PATH)));
    auto stream = ctx->fuel_check_stream();
    std::optional<Challenge> challenge(
        take(Challenge::generate_instance(test_seed(5), Track{kQueries}, module, stream)));
    std::optional<Solution> saved;
    const zev::SaveSolution save{&saved, [](void* to, const Solution& s) {
                                   static_cast<std::optional<Solution>*>(to)->emplace(s);
                                   return zev::Result<void>::success();
                                 }};
    arm();  // the solve, and the release of the instance, module, stream and context
    const zev::Result<void> r = solver_module().entry_point(
        *challenge, save, std::nullopt, std::move(module), std::move(stream), zev::HostInfo{});
    if (!r.ok()) {
      out.error = std::string(r.error().message());
    } else if (!saved || saved->indexes.size() != kQueries) {
      out.error = "the solve succeeded without saving a solution of one index per query";
    }
    challenge.reset();
  }
  out.memory_left = ctx->device_memory_used();
  return out;
}

TEST(FaultSweep, SolveByTheExampleModule) {
  const std::map<std::string, std::string> also_clear = {
      // A cuBLAS handle that fails to be destroyed is a panic, which the entry captures.
      {"cublasDestroy_v2", kPanicError},
      // Making a cuBLAS handle hands a failed binding of the context on as the context's pending
      // error and goes on; the handle is then refused for want of a current context.
      {"cuCtxGetCurrent", "CUBLAS_STATUS_NOT_INITIALIZED"},
      {"cuCtxSetCurrent", "CUBLAS_STATUS_NOT_INITIALIZED"},
      // The emulated cuBLAS queues each product as a host function on the stream; when that
      // fails, cuBLAS reports the product as failed.
      {"cuLaunchHostFunc", "CUBLAS_STATUS_EXECUTION_FAILED"},
  };
  const auto process_memory = [] {
    return vorlin::RTSigFuel::device_memory_used() +
           solver_module().counters().vorlin_device_memory_used.value_or(0);
  };
  for (const bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-stream mode" : "single-stream mode");
    SweepResult r = sweep([multi](const auto& arm) { return solve_run(multi, arm); },
                          process_memory, also_clear);
    std::printf(
        "solve by the example module%s: swept %llu positions over %zu entries, %llu "
        "ended with an error\n",
        multi ? ", multi-stream mode" : "", static_cast<unsigned long long>(r.positions),
        r.calls.size(), static_cast<unsigned long long>(r.failed_runs));
    EXPECT_GT(r.calls.count("cublasSgemm_v2"), 0u) << "the solve makes no cuBLAS product";
    // The handle's failed destruction reaches the module entry's capture.
    EXPECT_EQ(r.errors["cublasDestroy_v2@1=14"], kPanicError);
    for (const std::string& p : r.problems) ADD_FAILURE() << p;
  }
}

}  // namespace
}  // namespace zev::challenges::vector_search::testing
