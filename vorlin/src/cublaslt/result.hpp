// cuBLASLt statuses as results: the library reports cuBLAS statuses, so its errors are
// CublasError values.
#pragma once

#include "cublas/result.hpp"
#include "vorlin/cuda_types.hpp"

namespace vorlin::cublaslt::result {

using cublas::result::check;
using cublas::result::CublasError;
using cublas::result::Result;
using cublas::result::with_output;

}  // namespace vorlin::cublaslt::result
