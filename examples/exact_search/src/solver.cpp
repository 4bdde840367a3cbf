/*
 * Checks the requested block sizes, then walks the instance as a grid of query blocks by database
 * blocks, queueing the work on one stream. solve_challenge takes over the module and stream, has
 * read_blocks produce the sizes and hands both to search, which allocates its buffers and cuBLAS
 * handle once and reuses them for every pair of blocks. Within a pair the argmin kernel must come
 * after the norms kernel and Sgemm, because it reads the buffers they fill. Best scores and
 * indexes carry over from one database block to the next, so answers are read back only when the
 * inner loop ends. The first failure returns an Error before anything is saved.
 */
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cublas/result.hpp"
#include "cublas/safe.hpp"
#include "exact_search.hpp"
#include "vector_search/mod.hpp"
#include "zev/panic.hpp"

namespace zev::examples::exact_search {
namespace {

namespace safe = vorlin::driver::safe;
namespace blas = vorlin::cublas;
using vorlin::driver::result::DriverError;

// Sizes are passed to Sgemm as int, hence this limit. The constant is 64 bits wide so that
// products of two block sizes can be compared with it without overflow.
constexpr std::int64_t kMaxBlock = std::numeric_limits<std::int32_t>::max();
// Threads per block of both kernels: small blocks spread the work of one launch over many
// multiprocessors (and over the emulator's host threads).
constexpr unsigned kThreadsPerBlock = 32;

// The memory figures mirror the allocations in search and must change with them: the 12 bytes per
// query are a 4-byte score and an 8-byte index.
constexpr const char* kHelpText =
    "exact_search: exact nearest neighbours for vector_search on the device.\n"
    "For every query, the database vector at the smallest Euclidean distance (ties: the lowest\n"
    "index), from cuBLAS dot products and the norms of the database vectors, in blocks.\n"
    "Hyperparameters (a JSON object, all optional):\n"
    "  query_block_size     queries per block (default 1024)\n"
    "  database_block_size  database vectors per block (default 4096)\n"
    "Device memory beyond the instance: 4 x query_block_size x database_block_size bytes for\n"
    "the products, plus 4 x database_block_size and 12 x query_block_size bytes.";

Error device_error(const char* what, const DriverError& e) {
  return Error(std::string(what) + ": " + e.to_string());
}

Error blas_error(const char* what, const blas::result::CublasError& e) {
  return Error(std::string(what) + ": " + e.to_string());
}

// Rounds up so that a partial block still gets its threads: 452 queries give (452 + 31) / 32 = 15
// blocks, or 480 threads. The surplus threads have no item, so the kernels are also passed the
// real count. The 64-bit parameter keeps the addition from wrapping for any 32-bit count.
unsigned grid_for(std::uint64_t threads) {
  return static_cast<unsigned>((threads + kThreadsPerBlock - 1) / kThreadsPerBlock);
}

// The address of element `offset` of a float buffer, as the kernels and cuBLAS take it.
CUdeviceptr element_address(const safe::CudaSlice<float>& buffer, std::uint64_t offset) {
  return buffer.device_ptr() + offset * sizeof(float);
}

}  // namespace

Result<Blocks> read_blocks(const std::optional<nlohmann::json>& hyperparameters) {
  Blocks blocks;
  if (!hyperparameters) return blocks;
  for (const auto& [key, value] : hyperparameters->items()) {
    // Stays null when neither key matches, which is how an unknown key is told apart.
    std::uint32_t* target = nullptr;
    if (key == "query_block_size") target = &blocks.query_block_size;
    if (key == "database_block_size") target = &blocks.database_block_size;
    if (target == nullptr) {
      return Error("unknown hyperparameter '" + key +
                   "' (known: query_block_size, database_block_size)");
    }
    // The type test comes first, so get runs only on integers; 3.0 and "3" are refused by it. An
    // unsigned value too large for int64_t would turn negative in the conversion and is refused as
    // well. What passes fits the 32-bit field without loss.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 1 ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > kMaxBlock) ||
        value.get<std::int64_t>() > kMaxBlock) {
      return Error("hyperparameter '" + key + "' must be an integer from 1 to " +
                   std::to_string(kMaxBlock) + ", not " + value.dump());
    }
    *target = static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  // Runs after the loop because a key left out keeps its default: a query_block_size of 1000000
  // alone fails, as 1000000 x 4096 exceeds 2147483647. Widening one factor first makes the
  // multiplication 64-bit.
  if (static_cast<std::int64_t>(blocks.query_block_size) * blocks.database_block_size > kMaxBlock) {
    return Error("query_block_size x database_block_size must be at most " +
                 std::to_string(kMaxBlock));
  }
  return blocks;
}

namespace {

// The search itself; the caller owns the module and stream references.
Result<void> search(const Challenge& challenge, const SaveSolution& save_solution,
                    const Blocks& requested, const std::shared_ptr<CudaModule>& module,
                    const std::shared_ptr<CudaStream>& stream) {
  const std::uint32_t dims = challenge.vector_dims;
  const std::uint32_t num_queries = challenge.num_queries;
  const std::uint32_t database_size = challenge.database_size;
  challenges::vector_search::Solution solution;
  solution.indexes.resize(num_queries);
  // An empty database still saves one index per query, each zero from the resize. Returning here
  // also keeps the code below from allocating empty buffers or reading back answers that no kernel
  // wrote.
  if (num_queries == 0 || database_size == 0) return save_solution(solution);

  // Blocks no larger than the instance: nothing is allocated that cannot be used.
  const std::uint32_t query_block = std::min(requested.query_block_size, num_queries);
  // Both block sizes are at least 1 here, as the request and the instance sizes are, so the loops
  // below always advance. Taking the minimum can only lower their product, so the limit checked by
  // read_blocks still holds.
  const std::uint32_t database_block = std::min(requested.database_block_size, database_size);

  // Each resource is taken out of its result once it is known to be there.
  auto norms_kernel_result = module->load_function("exact_search_norms");
  if (!norms_kernel_result) return device_error("exact_search_norms", norms_kernel_result.error());
  const safe::CudaFunction norms_kernel = std::move(norms_kernel_result).value();
  auto argmin_kernel_result = module->load_function("exact_search_argmin");
  if (!argmin_kernel_result) {
    return device_error("exact_search_argmin", argmin_kernel_result.error());
  }
  const safe::CudaFunction argmin_kernel = std::move(argmin_kernel_result).value();

  // The largest buffer, sized for a full pair of blocks; with the defaults on a large instance it
  // is 1024 x 4096 floats, or 16 MiB. Shorter last blocks use only its front.
  auto products_result =
      stream->alloc<float>(static_cast<std::uint64_t>(query_block) * database_block);
  if (!products_result) return device_error("allocating the products", products_result.error());
  safe::CudaSlice<float> products = std::move(products_result).value();
  auto norms_result = stream->alloc<float>(database_block);
  if (!norms_result) return device_error("allocating the norms", norms_result.error());
  safe::CudaSlice<float> norms = std::move(norms_result).value();
  auto score_result = stream->alloc<float>(query_block);
  if (!score_result) return device_error("allocating the best scores", score_result.error());
  safe::CudaSlice<float> best_score = std::move(score_result).value();
  auto index_result = stream->alloc<std::uint64_t>(query_block);
  if (!index_result) return device_error("allocating the best indexes", index_result.error());
  safe::CudaSlice<std::uint64_t> best_index = std::move(index_result).value();

  // Created from the same stream as the kernel launches, since Sgemm has to take its place between
  // them.
  auto handle_result = blas::safe::CudaBlas::create(stream);
  if (!handle_result) return blas_error("creating the cuBLAS handle", handle_result.error());
  const blas::safe::CudaBlas handle = std::move(handle_result).value();

  const float one = 1.0f;
  // With a zero factor on the old contents, Sgemm overwrites products without reading it, so the
  // buffer needs no initial values and nothing leaks from one pair of blocks into the next.
  const float zero = 0.0f;
  for (std::uint32_t q0 = 0; q0 < num_queries; q0 += query_block) {
    // The last block may be short: 2500 queries in blocks of 1024 run as 1024, 1024 and 452.
    const std::uint32_t queries = std::min(query_block, num_queries - q0);
    // The offset is widened before multiplying, because q0 x dims can exceed 32 bits even when
    // both factors fit.
    const CUdeviceptr query_ptr =
        element_address(challenge.query_vectors, static_cast<std::uint64_t>(q0) * dims);
    for (std::uint32_t d0 = 0; d0 < database_size; d0 += database_block) {
      const std::uint32_t rows = std::min(database_block, database_size - d0);
      const CUdeviceptr database_ptr =
          element_address(challenge.database_vectors, static_cast<std::uint64_t>(d0) * dims);
      // The norms buffer holds a single database block, so the norms are made again for each query
      // block.
      auto launched = stream->launch_builder(norms_kernel)
                          .arg(database_ptr)
                          .arg(rows)
                          .arg(dims)
                          .arg(norms)
                          .launch({grid_for(rows)}, {kThreadsPerBlock}, 0);
      if (!launched) return device_error("exact_search_norms", launched.error());
      // products (rows x queries, column-major) = database block^T x query block: each vector is
      // a column of `dims` floats, so the blocks are dims x rows and dims x queries matrices.
      auto product = blas::result::sgemm(
          handle.handle(), CUBLAS_OP_T, CUBLAS_OP_N, static_cast<int>(rows),
          static_cast<int>(queries), static_cast<int>(dims), &one,
          reinterpret_cast<const float*>(database_ptr), static_cast<int>(dims),
          reinterpret_cast<const float*>(query_ptr), static_cast<int>(dims), &zero,
          reinterpret_cast<float*>(products.device_ptr()), static_cast<int>(rows));
      if (!product) return blas_error("cublasSgemm_v2", product.error());
      // The row number within a block is not the database index; this is the offset between them.
      // It is also 0 exactly at the first database block of a query block, the only argument that
      // tells the kernel a new set of queries has begun, as the host never resets the best scores.
      const std::uint64_t first_index = d0;
      // The score leaves out |q|^2, which is the same for every candidate of a query and cannot
      // change the order: for q = (1, 0) and d = (3, 0) it is 9 - 6 = 3, against a squared
      // distance of 4. rows is passed because it is also the column stride Sgemm used, so a short
      // block is packed more tightly than a full one.
      launched = stream->launch_builder(argmin_kernel)
                     .arg(std::as_const(products))
                     .arg(std::as_const(norms))
                     .arg(rows)
                     .arg(queries)
                     .arg(first_index)
                     .arg(best_score)
                     .arg(best_index)
                     .launch({grid_for(queries)}, {kThreadsPerBlock}, 0);
      if (!launched) return device_error("exact_search_argmin", launched.error());
    }
    auto answers = stream->memcpy_dtov(best_index);
    if (!answers) return device_error("reading the answers back", answers.error());
    // Copies only this block's entries: for q0 = 2048 and 452 queries they fill indexes 2048 to
    // 2499. Taking the whole buffer would write past the end of the solution on a short last
    // block.
    std::copy_n(answers.value().begin(), queries, solution.indexes.begin() + q0);
  }
  // A failure reported by this last wait still prevents the solution from being saved.
  if (auto synced = stream->synchronize(); !synced) {
    return device_error("synchronizing", synced.error());
  }
  return save_solution(solution);
}

}  // namespace

Result<void> solve_challenge(const Challenge& challenge, const SaveSolution& save_solution,
                             const std::optional<nlohmann::json>& hyperparameters,
                             std::shared_ptr<CudaModule> module, std::shared_ptr<CudaStream> stream,
                             const HostInfo&) {
  // Owned here, so that both references go when this returns or unwinds.
  const std::shared_ptr<CudaModule> owned_module = std::move(module);
  const std::shared_ptr<CudaStream> owned_stream = std::move(stream);
  Result<Blocks> blocks = read_blocks(hyperparameters);
  if (!blocks) return std::move(blocks).take_error();
  // The kernels, buffers and cuBLAS handle are locals of search, so they are destroyed before the
  // two references held here.
  return search(challenge, save_solution, blocks.value(), owned_module, owned_stream);
}

void help() {
  // The text has no final newline, so one is added. With no return value to carry an error, a
  // failed write becomes a panic.
  if (std::fputs(kHelpText, stdout) == EOF || std::fputc('\n', stdout) == EOF) {
    zev::panic("failed printing to stdout");
  }
}

}  // namespace zev::examples::exact_search
