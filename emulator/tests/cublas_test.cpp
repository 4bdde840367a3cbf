// The emulated cuBLAS checks its operands against the device's allocations: a product that would
// read or write past one, or into host memory, answers an error status and leaves memory alone.
#include "emu_test.hpp"
#include "emulator/cublas_api.hpp"

namespace {

using namespace emu_test;

class Blas : public Emu {
 protected:
  void SetUp() override {
    Emu::SetUp();
    ASSERT_EQ(cublasCreate_v2(&handle_), CUBLAS_STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(cublasDestroy_v2(handle_), CUBLAS_STATUS_SUCCESS);
    Emu::TearDown();
  }
  CUdeviceptr alloc(size_t floats) {
    CUdeviceptr p = 0;
    EXPECT_CU(cuMemAlloc_v2(&p, floats * sizeof(float)));
    EXPECT_CU(cuMemsetD32_v2(p, 0, floats));
    return p;
  }
  cublasHandle_t handle_ = nullptr;
};

float* as_floats(CUdeviceptr p) { return reinterpret_cast<float*>(p); }

TEST_F(Blas, OperandsMustLieWithinTheirAllocations) {
  const float one = 1.0f, zero = 0.0f;
  const int n = 256;
  CUdeviceptr a = alloc(n * n), b = alloc(n * n), small = alloc(64);
  std::vector<float> host(n * n, 0.0f);
  struct Case {
    const char* what;
    const float *pa, *pb;
    float* pc;
    int ldc;
  };
  for (const Case& c : {
           Case{"C of 64 floats for a 256 x 256 product", as_floats(a), as_floats(b),
                as_floats(small), n},
           Case{"A of 64 floats", as_floats(small), as_floats(b), as_floats(a), n},
           Case{"C past the end through its leading dimension", as_floats(a), as_floats(b),
                as_floats(b), n + 1},
           Case{"C in pageable host memory", as_floats(a), as_floats(b), host.data(), n},
           Case{"B in pageable host memory", as_floats(a), host.data(), as_floats(b), n},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cublasSgemm_v2(handle_, CUBLAS_OP_N, CUBLAS_OP_N, n, n, n, &one, c.pa, n, c.pb, n,
                             &zero, c.pc, c.ldc),
              CUBLAS_STATUS_INVALID_VALUE);
  }
  EXPECT_CU(cuCtxSynchronize());  // nothing was queued, nothing failed
  // A product that fits runs, the transposed shapes and a strided batch included.
  EXPECT_EQ(cublasSgemm_v2(handle_, CUBLAS_OP_T, CUBLAS_OP_N, 8, 8, 8, &one, as_floats(a), 8,
                           as_floats(b), 8, &zero, as_floats(small), 8),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasSgemmStridedBatched(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one,
                                      as_floats(a), 4, 16, as_floats(b), 4, 16, &zero,
                                      as_floats(small), 4, 16, 4),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasSgemmStridedBatched(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one,
                                      as_floats(a), 4, 16, as_floats(b), 4, 16, &zero,
                                      as_floats(small), 4, 16, 5),
            CUBLAS_STATUS_INVALID_VALUE);  // the fifth C starts at the end of the allocation
  // Matrix-vector products check their vectors, strides included.
  EXPECT_EQ(cublasSgemv_v2(handle_, CUBLAS_OP_N, 64, 64, &one, as_floats(a), 64, as_floats(b), 1,
                           &zero, as_floats(small), 1),
            CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasSgemv_v2(handle_, CUBLAS_OP_N, 64, 64, &one, as_floats(a), 64, as_floats(b), 1,
                           &zero, as_floats(small), 2),
            CUBLAS_STATUS_INVALID_VALUE);
  // In device pointer mode the scalars must be device memory too.
  ASSERT_EQ(cublasSetPointerMode_v2(handle_, CUBLAS_POINTER_MODE_DEVICE), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasSgemm_v2(handle_, CUBLAS_OP_N, CUBLAS_OP_N, 8, 8, 8, &one, as_floats(a), 8,
                           as_floats(b), 8, &zero, as_floats(small), 8),
            CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_CU(cuCtxSynchronize());
  for (CUdeviceptr p : {a, b, small}) EXPECT_CU(cuMemFree_v2(p));
}

TEST_F(Blas, VersionAndProperties) {
  int version = 0;
  EXPECT_EQ(cublasGetVersion_v2(handle_, &version), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(version / 100, 1206);
  int major = 0, minor = 0;
  EXPECT_EQ(cublasGetProperty(MAJOR_VERSION, &major), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(cublasGetProperty(MINOR_VERSION, &minor), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(major * 100 + minor, version / 100);
  EXPECT_EQ(cublasGetVersion_v2(handle_, nullptr), CUBLAS_STATUS_INVALID_VALUE);
}

}  // namespace
