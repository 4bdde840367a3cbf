// The device side of the challenge: instance generation and solution evaluation, driven through
// the device layer with the sizes, parameters and geometry that generation.hpp and
// evaluation.hpp compute.
//
// Everything a run makes is owned by a local of the operation, so that every way out (an error
// returned at any step, or success) releases it: locals go in the reverse order of their making,
// which puts the caller's stream and module handles (taken over first) last.
#include "vector_search/mod.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zev::challenges::vector_search {
namespace {

namespace safe = vorlin::driver::safe;

// A device failure as the library's error value: the device error's text.
Error device_error(const vorlin::driver::result::DriverError& error) {
  return Error(error.to_string());
}

safe::Dim3 to_dim(const Dim3& d) { return safe::Dim3{d.x, d.y, d.z}; }

Result<void> launch(safe::LaunchArgs& args, const LaunchGeometry& geometry) {
  auto launched =
      args.launch(to_dim(geometry.grid), to_dim(geometry.block), geometry.shared_mem_bytes);
  if (!launched) return device_error(launched.error());
  return Result<void>::success();
}

}  // namespace

Result<Challenge> Challenge::generate_instance(const Seed& seed, const Track& track,
                                               Module module_handle, Stream stream_handle) {
  const Module module = std::move(module_handle);
  const Stream stream = std::move(stream_handle);

  // Sizes, the cluster count drawn from the seed, kernel parameters and grids.
  const GenerationPlan plan = plan_generation(seed, track);

  auto clusters_kernel = module->load_function("generate_clusters");
  if (!clusters_kernel) return device_error(clusters_kernel.error());
  auto vectors_kernel = module->load_function("generate_vectors");
  if (!vectors_kernel) return device_error(vectors_kernel.error());

  auto seed_buffer = stream->memcpy_stod<std::uint8_t>(std::span<const std::uint8_t>(seed));
  if (!seed_buffer) return device_error(seed_buffer.error());
  auto table_a = stream->alloc_zeros<float>(plan.cluster_table_elements);
  if (!table_a) return device_error(table_a.error());
  auto weights = stream->alloc_zeros<float>(plan.num_clusters);
  if (!weights) return device_error(weights.error());
  auto table_b = stream->alloc_zeros<float>(plan.cluster_table_elements);
  if (!table_b) return device_error(table_b.error());

  {
    const GenerateClustersParams& p = plan.clusters;
    auto args = stream->launch_builder(clusters_kernel.value());
    args.arg(std::as_const(seed_buffer.value()))
        .arg(p.constant0)
        .arg(p.vector_dims)
        .arg(p.constant1)
        .arg(p.constant2)
        .arg(p.num_clusters)
        .arg(table_a.value())
        .arg(table_b.value())
        .arg(weights.value());
    if (auto r = launch(args, plan.clusters_geometry); !r) return std::move(r).take_error();
  }
  if (auto r = stream->synchronize(); !r) return device_error(r.error());

  auto host_weights = stream->memcpy_dtov(weights.value());
  if (!host_weights) return device_error(host_weights.error());
  const std::vector<float> table = cumulative_table(host_weights.value());
  auto cdf = stream->memcpy_stod<float>(std::span<const float>(table));
  if (!cdf) return device_error(cdf.error());

  auto database = stream->alloc_zeros<float>(plan.sizes.database_elements);
  if (!database) return device_error(database.error());
  auto queries = stream->alloc_zeros<float>(plan.sizes.query_elements);
  if (!queries) return device_error(queries.error());

  {
    const GenerateVectorsParams& p = plan.vectors;
    auto args = stream->launch_builder(vectors_kernel.value());
    args.arg(std::as_const(seed_buffer.value()))
        .arg(p.database_size)
        .arg(p.num_queries)
        .arg(p.vector_dims)
        .arg(p.num_clusters)
        .arg(std::as_const(cdf.value()))
        .arg(std::as_const(table_a.value()))
        .arg(std::as_const(table_b.value()))
        .arg(database.value())
        .arg(queries.value());
    if (auto r = launch(args, plan.vectors_geometry); !r) return std::move(r).take_error();
  }
  if (auto r = stream->synchronize(); !r) return device_error(r.error());

  return Challenge(
      Base::from_parts(seed, plan.sizes, std::move(database).value(), std::move(queries).value()));
}

Result<float> Challenge::evaluate_average_distance(const Solution& solution, Module module_handle,
                                                   Stream stream_handle) const {
  // Released in reverse order of their making: the error code, the total, the index buffer and
  // the kernel handle first, then the stream, and the module last.
  const Module module = std::move(module_handle);
  const Stream stream = std::move(stream_handle);

  if (auto r = check_solution_length(solution, num_queries); !r) return std::move(r).take_error();

  auto kernel = module->load_function("evaluate_total_distance");
  if (!kernel) return device_error(kernel.error());
  // The entries go to the device unchanged and unread: checking them is the kernel's work.
  auto indexes =
      stream->memcpy_stod<std::uint64_t>(std::span<const std::uint64_t>(solution.indexes));
  if (!indexes) return device_error(indexes.error());
  auto total = stream->alloc_zeros<float>(1);
  if (!total) return device_error(total.error());
  auto code = stream->alloc_zeros<std::uint32_t>(1);
  if (!code) return device_error(code.error());

  {
    auto args = stream->launch_builder(kernel.value());
    args.arg(vector_dims)
        .arg(database_size)
        .arg(num_queries)
        .arg(query_vectors)
        .arg(database_vectors)
        .arg(std::as_const(indexes.value()))
        .arg(total.value())
        .arg(code.value());
    if (auto r = launch(args, evaluation_geometry()); !r) return std::move(r).take_error();
  }
  if (auto r = stream->synchronize(); !r) return device_error(r.error());

  auto host_total = stream->memcpy_dtov(total.value());
  if (!host_total) return device_error(host_total.error());
  auto host_code = stream->memcpy_dtov(code.value());
  if (!host_code) return device_error(host_code.error());
  return average_distance(host_total.value()[0], host_code.value()[0], num_queries);
}

}  // namespace zev::challenges::vector_search
