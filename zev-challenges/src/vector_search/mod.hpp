// The vector_search challenge library: a database of vectors and a smaller set of query vectors,
// generated on the device from a track and a seed; a solution names one database vector per
// query and is judged by its average distance.
#pragma once

#include <cstdint>
#include <utility>

#include "vector_search/evaluation.hpp"
#include "vector_search/generation.hpp"
#include "vector_search/records.hpp"
#include "vector_search/solution_codec.hpp"

namespace zev::challenges::vector_search {

// One instance: the seed it was generated from, its sizes, and its two vector buffers, which live
// in device memory only (vector after vector, vector_dims floats each). The record owns its
// buffers and is never changed after generation; num_queries < database_size whenever
// num_queries > 0.
//
// The record is written over its buffer type so that it stands apart from the device layer; the
// library's instance type is this record over the device layer's float buffer, on which
// generate_instance and evaluate_average_distance operate.
template <class FloatBuffer>
struct BasicChallenge {
  Seed seed{};
  std::uint32_t num_queries = 0;
  std::uint32_t vector_dims = 0;
  std::uint32_t database_size = 0;
  FloatBuffer database_vectors;  // database_size x vector_dims floats
  FloatBuffer query_vectors;     // num_queries x vector_dims floats

  // The record of a finished run: the seed's copy, the sizes of the plan and the two buffers.
  static BasicChallenge from_parts(const Seed& seed, const InstanceSizes& sizes,
                                   FloatBuffer database_vectors, FloatBuffer query_vectors) {
    return BasicChallenge{seed,
                          sizes.num_queries,
                          sizes.vector_dims,
                          sizes.database_size,
                          std::move(database_vectors),
                          std::move(query_vectors)};
  }
};

}  // namespace zev::challenges::vector_search
