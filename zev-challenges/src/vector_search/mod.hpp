// The vector_search challenge library: a database of vectors and a smaller set of query vectors,
// generated on the device from a track and a seed; a solution names one database vector per
// query and is judged by its average distance.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "driver/safe/core.hpp"
#include "driver/safe/launch.hpp"
#include "driver/safe/slice.hpp"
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
// library's instance type, Challenge below, is this record over the device layer's float buffer.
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

// One instance on the device. Its buffers keep the stream they were generated on (and so its
// context) alive; dropping the instance releases them on that stream.
class Challenge : public BasicChallenge<vorlin::driver::safe::CudaSlice<float>> {
 public:
  using Base = BasicChallenge<vorlin::driver::safe::CudaSlice<float>>;
  using Module = std::shared_ptr<vorlin::driver::safe::CudaModule>;
  using Stream = std::shared_ptr<vorlin::driver::safe::CudaStream>;

  explicit Challenge(Base record) : Base(std::move(record)) {}

  // Makes an instance from the seed and the track with the module's "generate_clusters" and
  // "generate_vectors", all device work on `stream`. The module and stream references are taken
  // over and released before the call returns, on every path; so is everything the run makes
  // except the two vector buffers, which pass to the instance. A device failure is returned with
  // the device error's text.
  static Result<Challenge> generate_instance(const Seed& seed, const Track& track, Module module,
                                             Stream stream);

  // The average distance of the solution's choices, measured by the module's
  // "evaluate_total_distance" on `stream`: "Invalid number of indexes. Expected: {}, Actual: {}"
  // before any device work when the solution does not have one entry per query, "Invalid index
  // in solution" or "Unknown error code: {}" from the kernel's code, or the device error. The
  // module and stream references are taken over and released before the call returns.
  Result<float> evaluate_average_distance(const Solution& solution, Module module,
                                          Stream stream) const;
};

}  // namespace zev::challenges::vector_search
