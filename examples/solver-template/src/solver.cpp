// my_solver: exact nearest neighbours for vector_search, the smallest complete zev solver.
//
// For every query, the database vector at the smallest Euclidean distance. With
// |d - q|^2 = |d|^2 - 2 d.q + |q|^2 the nearest d minimises |d|^2 - 2 d.q: for each block of
// queries and each block of the database, the device module's kernel "exact_search_norms" makes
// |d|^2, cuBLAS makes the dot products, and "exact_search_argmin" keeps each query's best so far.
// This code runs metered: every block of it costs fuel. The device does the arithmetic.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cublas/result.hpp"      // vorlin::cublas::result::sgemm
#include "cublas/safe.hpp"        // vorlin::cublas::safe::CudaBlas, the handle
#include "vector_search/mod.hpp"  // Challenge, Solution
#include "zev/entry.hpp"          // ZEV_SOLVER_MODULE

namespace {

namespace safe = vorlin::driver::safe;
namespace blas = vorlin::cublas;

constexpr unsigned kThreads = 32;  // threads per block of both kernels

unsigned grid_for(std::uint64_t threads) {
  return static_cast<unsigned>((threads + kThreads - 1) / kThreads);
}

// A device call's error, with what was being done.
template <class E>
zev::Error failed(const char* what, const E& error) {
  return zev::Error(std::string(what) + ": " + error.to_string());
}

zev::Result<void> solve(const zev::Challenge& challenge, const zev::SaveSolution& save_solution,
                        const std::optional<nlohmann::json>& hyperparameters,
                        std::shared_ptr<zev::CudaModule> module,
                        std::shared_ptr<zev::CudaStream> stream, const zev::HostInfo&) {
  // Hyperparameters: {"database_block_size": N}, optional. A bad value is the solver's error.
  std::uint32_t database_block = 2048;
  if (hyperparameters) {
    for (const auto& [key, value] : hyperparameters->items()) {
      if (key != "database_block_size" || !value.is_number_unsigned() || value.get<std::uint64_t>() == 0 ||
          value.get<std::uint64_t>() > 65536) {
        return zev::Error("hyperparameters: only database_block_size, 1 to 65536, is known");
      }
      database_block = value.get<std::uint32_t>();
    }
  }
  const std::uint32_t dims = challenge.vector_dims;
  const std::uint32_t num_queries = challenge.num_queries;
  const std::uint32_t database_size = challenge.database_size;
  zev::Solution solution;
  solution.indexes.resize(num_queries);
  if (num_queries == 0 || database_size == 0) return save_solution(solution);
  const std::uint32_t query_block = std::min<std::uint32_t>(1024, num_queries);
  database_block = std::min(database_block, database_size);

  auto norms_kernel = module->load_function("exact_search_norms");
  if (!norms_kernel) return failed("exact_search_norms", norms_kernel.error());
  auto argmin_kernel = module->load_function("exact_search_argmin");
  if (!argmin_kernel) return failed("exact_search_argmin", argmin_kernel.error());
  auto products = stream->alloc<float>(std::uint64_t{query_block} * database_block);
  if (!products) return failed("allocating the products", products.error());
  auto norms = stream->alloc<float>(database_block);
  if (!norms) return failed("allocating the norms", norms.error());
  auto best_score = stream->alloc<float>(query_block);
  if (!best_score) return failed("allocating the scores", best_score.error());
  auto best_index = stream->alloc<std::uint64_t>(query_block);
  if (!best_index) return failed("allocating the indexes", best_index.error());
  auto handle = blas::safe::CudaBlas::create(stream);
  if (!handle) return failed("creating the cuBLAS handle", handle.error());

  const float one = 1.0f, zero = 0.0f;
  for (std::uint32_t q0 = 0; q0 < num_queries; q0 += query_block) {
    const std::uint32_t queries = std::min(query_block, num_queries - q0);
    const CUdeviceptr query_ptr =
        challenge.query_vectors.device_ptr() + std::uint64_t{q0} * dims * sizeof(float);
    for (std::uint32_t d0 = 0; d0 < database_size; d0 += database_block) {
      const std::uint32_t rows = std::min(database_block, database_size - d0);
      const CUdeviceptr database_ptr =
          challenge.database_vectors.device_ptr() + std::uint64_t{d0} * dims * sizeof(float);
      auto launched = stream->launch_builder(norms_kernel.value())
                          .arg(database_ptr).arg(rows).arg(dims).arg(norms.value())
                          .launch({grid_for(rows)}, {kThreads}, 0);
      if (!launched) return failed("exact_search_norms", launched.error());
      // products (rows x queries, column-major) = database block^T x query block.
      auto product = blas::result::sgemm(
          handle.value().handle(), CUBLAS_OP_T, CUBLAS_OP_N, static_cast<int>(rows),
          static_cast<int>(queries), static_cast<int>(dims), &one,
          reinterpret_cast<const float*>(database_ptr), static_cast<int>(dims),
          reinterpret_cast<const float*>(query_ptr), static_cast<int>(dims), &zero,
          reinterpret_cast<float*>(products.value().device_ptr()), static_cast<int>(rows));
      if (!product) return failed("cublasSgemm_v2", product.error());
      const std::uint64_t first_index = d0;  // launch arguments are named values
      launched = stream->launch_builder(argmin_kernel.value())
                     .arg(std::as_const(products.value())).arg(std::as_const(norms.value()))
                     .arg(rows).arg(queries).arg(first_index)
                     .arg(best_score.value()).arg(best_index.value())
                     .launch({grid_for(queries)}, {kThreads}, 0);
      if (!launched) return failed("exact_search_argmin", launched.error());
    }
    auto answers = stream->memcpy_dtov(best_index.value());  // waits for the stream
    if (!answers) return failed("reading the answers", answers.error());
    std::copy_n(answers.value().begin(), queries, solution.indexes.begin() + q0);
  }
  return save_solution(solution);
}

void print_help() {
  std::puts("my_solver: exact nearest neighbours on the device.\n"
            "Hyperparameters: {\"database_block_size\": 1..65536} (default 2048).");
}

}  // namespace

ZEV_SOLVER_MODULE(solve, print_help)
