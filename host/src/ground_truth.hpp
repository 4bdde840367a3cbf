// The exact answer to an instance, made by the tool itself on the device: for every query the
// database vector at the smallest Euclidean distance (ties: the lowest index), and the average
// distance of that answer as the evaluation judges it, which no solution can go below.
#pragma once

#include <cstdint>
#include <vector>

#include "run.hpp"

namespace zev::tool {

struct GroundTruth {
  std::vector<std::uint64_t> nearest;  // per query, in query order
  float optimal_distance = 0;          // the judged average distance of `nearest`
};

// Runs the exact search of examples/exact_search (cuBLAS products and the device module's
// arg-min kernels) as the tool's own, unmetered code on the default stream; throws on a failure
// of the device.
GroundTruth ground_truth(const Device& device, const vs::Challenge& challenge);

}  // namespace zev::tool
