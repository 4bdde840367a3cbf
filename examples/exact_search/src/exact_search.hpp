// An exact vector_search solver on the device: for every query, the database vector at the
// smallest Euclidean distance (ties: the lowest index).
//
// Work goes in blocks, so that the device memory used beyond the instance's own stays bounded
// by the block sizes, whatever the instance: for each block of queries and each block of the
// database, a kernel makes the squared norms of the database block, cuBLAS (Sgemm) makes the
// dot products of the block's database vectors with its queries, and a kernel keeps, per query,
// the best |d|^2 - 2 d.q so far. Every cuBLAS call is charged GPU fuel by the device layer.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "zev/abi.hpp"

namespace zev::examples::exact_search {

// The block sizes, read from the hyperparameters.
struct Blocks {
  std::uint32_t query_block_size = 1024;
  std::uint32_t database_block_size = 4096;
};

// Reads the optional hyperparameters: a JSON object with the keys "query_block_size" and
// "database_block_size", each an integer from 1 to 2^31 - 1 (their product at most 2^31 - 1, the
// largest matrix cuBLAS takes with 32-bit sizes). Any other key, or a value outside that range,
// is an error that names it.
Result<Blocks> read_blocks(const std::optional<nlohmann::json>& hyperparameters);

// The solver: releases the module and stream references before it returns, saves the solution
// through save_solution and returns success, or returns the first error (a device error's text,
// a bad hyperparameter, or save_solution's own error).
Result<void> solve_challenge(const Challenge& challenge, const SaveSolution& save_solution,
                             const std::optional<nlohmann::json>& hyperparameters,
                             std::shared_ptr<CudaModule> module, std::shared_ptr<CudaStream> stream,
                             const HostInfo& host_info);

void help();

}  // namespace zev::examples::exact_search
