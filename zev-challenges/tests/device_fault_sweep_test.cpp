// Fault sweeps over whole runs of the challenge operations on a metered stream: every vendor call
// position of generate_instance and evaluate_average_distance failing in turn (fault_sweep.hpp).
#include <cstdio>

#include "device_support.hpp"
#include "fault_sweep.hpp"
#include "lib.hpp"

namespace zev::challenges::vector_search::testing {
namespace {

constexpr std::uint32_t kQueries = 10;

// A context with memory tracking on (so that the counters move), its metered stream and the
// device module; in multi-stream mode also a created stream, unused, so that every buffer's
// fills, copies, launches and release wait for and record its events.
struct Device {
  bool multi_stream = false;
  std::shared_ptr<safe::CudaContext> ctx;
  std::shared_ptr<safe::CudaModule> module;
  std::shared_ptr<safe::CudaStream> stream;
  std::shared_ptr<safe::CudaStream> other;
};

std::string open_device(Device& d) {
  auto ctx = safe::CudaContext::create(0);
  if (!ctx) return ctx.error().to_string();
  d.ctx = std::move(ctx).value();
  d.ctx->enable_memory_tracking(0);
  auto module = d.ctx->load_module(safe::Ptx::from_file(ZEV_DEVICE_MODULE_PATH));
  if (!module) return module.error().to_string();
  d.module = std::move(module).value();
  d.stream = d.ctx->fuel_check_stream();
  if (d.multi_stream) {
    auto other = d.ctx->new_stream();
    if (!other) return other.error().to_string();
    d.other = std::move(other).value();
  }
  return {};
}

// Drops everything but the context, then reads what the context still counts.
std::uint64_t close_device(Device& d) {
  d.other.reset();
  d.stream.reset();
  d.module.reset();
  const std::uint64_t left = d.ctx ? d.ctx->device_memory_used() : 0;
  d.ctx.reset();
  return left;
}

RunOutcome generate_run(bool multi_stream, const std::function<void()>& arm) {
  arm();  // everything is swept, the context's creation included
  Device d;
  d.multi_stream = multi_stream;
  RunOutcome out{open_device(d), 0};
  if (out.error.empty()) {
    auto made = Challenge::generate_instance(test_seed(3), Track{kQueries}, d.module, d.stream);
    if (!made) out.error = std::string(made.error().message());
  }
  out.memory_left = close_device(d);
  return out;
}

RunOutcome evaluate_run(bool multi_stream, const std::function<void()>& arm) {
  Device d;
  d.multi_stream = multi_stream;
  RunOutcome out{open_device(d), 0};
  if (out.error.empty()) {
    auto made = Challenge::generate_instance(test_seed(3), Track{kQueries}, d.module, d.stream);
    if (!made) return RunOutcome{"generation failed before the swept part", 0};
    const Challenge challenge = std::move(made).value();
    Solution solution;
    for (std::uint32_t i = 0; i < kQueries; ++i) solution.indexes.push_back(i * 7);
    arm();  // the evaluation and the release of everything are swept
    auto average = challenge.evaluate_average_distance(solution, d.module, d.stream);
    if (!average) out.error = std::string(average.error().message());
  }
  out.memory_left = close_device(d);
  return out;
}

void expect_clean_sweep(const char* name, const Run& run) {
  const SweepResult r = sweep(run, [] { return vorlin::RTSigFuel::device_memory_used(); });
  std::printf("%s: swept %llu positions over %zu entries, %llu ended with an error\n", name,
              static_cast<unsigned long long>(r.positions), r.calls.size(),
              static_cast<unsigned long long>(r.failed_runs));
  ::testing::Test::RecordProperty("positions", std::to_string(r.positions));
  EXPECT_GT(r.positions, 0u);
  for (const std::string& p : r.problems) ADD_FAILURE() << p;
}

TEST(FaultSweep, GenerateInstance) {
  for (const bool multi : {false, true}) {
    expect_clean_sweep(multi ? "generate_instance, multi-stream mode" : "generate_instance",
                       [multi](const auto& arm) { return generate_run(multi, arm); });
  }
}

TEST(FaultSweep, EvaluateAverageDistance) {
  for (const bool multi : {false, true}) {
    expect_clean_sweep(
        multi ? "evaluate_average_distance, multi-stream mode" : "evaluate_average_distance",
        [multi](const auto& arm) { return evaluate_run(multi, arm); });
  }
}

}  // namespace
}  // namespace zev::challenges::vector_search::testing
