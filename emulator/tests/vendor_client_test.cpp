// Driver clients as people write them, against the vendor's own header (taken from the toolkit
// where it is installed; the tests skip elsewhere): they make their own context, load a module
// image from memory, allocate, copy, launch, copy back and destroy.
#include <gtest/gtest.h>

#if __has_include(<cuda.h>)
#include <cuda.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Ends the test at the first failing call, since later calls use what earlier ones produced, and
// prints the call's own text. ASSERT_EQ returns without a value, so this works only in functions
// returning void.
#define CHECK(call) ASSERT_EQ((call), CUDA_SUCCESS) << #call

// Binary mode keeps the image byte for byte. A file that cannot be opened yields an empty string,
// which the caller has to check before loading.
std::string image_bytes() {
  std::ifstream file(ZEV_DEVICE_MODULE_PATH, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(VendorClient, VectorAdditionInItsOwnContext) {
  const std::string image = image_bytes();
  ASSERT_FALSE(image.empty());
  const int n = 50000;
  std::vector<float> a(n), b(n), c(n, 0.0f);
  for (int i = 0; i < n; ++i) {
    // Every value and sum stays exact in a float: the largest sum is 3 x 49999 = 149997, far below
    // 2^24. That is why the results can be compared for equality below.
    a[i] = static_cast<float>(i);
    b[i] = static_cast<float>(2 * i);
  }
  const size_t bytes = n * sizeof(float);

  CUdevice device;
  CUcontext context;
  CUmodule module;
  CUfunction kernel;
  CUdeviceptr da, db, dc;
  char name[128];
  CUuuid uuid;
  CHECK(cuInit(0));
  CHECK(cuDeviceGet(&device, 0));
  CHECK(cuDeviceGetName(name, sizeof name, device));
  CHECK(cuDeviceGetUuid(&uuid, device));
#if CUDA_VERSION >= 13000
  // The header's cuCtxCreate takes an extra parameter from this version on. Creation also makes
  // the context current on this thread, which the module, memory and launch calls below depend on.
  CHECK(cuCtxCreate(&context, nullptr, 0, device));
#else
  CHECK(cuCtxCreate(&context, 0, device));
#endif
  // The call receives a pointer and no length, so the string must hold the complete image.
  CHECK(cuModuleLoadData(&module, image.data()));
  CHECK(cuModuleGetFunction(&kernel, module, "vector_add"));
  CHECK(cuMemAlloc(&da, bytes));
  CHECK(cuMemAlloc(&db, bytes));
  CHECK(cuMemAlloc(&dc, bytes));
  CHECK(cuMemcpyHtoD(da, a.data(), bytes));
  CHECK(cuMemcpyHtoD(db, b.data(), bytes));
  int count = n;
  // The launch takes the address of each argument, not its value, so count has to be a variable of
  // the kernel's parameter type.
  void* args[] = {&da, &db, &dc, &count};
  // Rounds up: 50000 elements need 196 blocks of 256, which is 50176 threads. The 176 threads
  // beyond the data are why the kernel is also given the count.
  const unsigned threads = 256, blocks = (n + threads - 1) / threads;
  CUevent start, stop;
  CHECK(cuEventCreate(&start, CU_EVENT_DEFAULT));
  CHECK(cuEventCreate(&stop, CU_EVENT_DEFAULT));
  CHECK(cuEventRecord(start, nullptr));
  CHECK(cuLaunchKernel(kernel, blocks, 1, 1, threads, 1, 1, 0, nullptr, args, nullptr));
  CHECK(cuEventRecord(stop, nullptr));
  // Both events must have been reached before their difference can be read; without this wait the
  // elapsed time could still be not ready.
  CHECK(cuCtxSynchronize());
  float ms = -1.0f;
  CHECK(cuEventElapsedTime(&ms, start, stop));
  EXPECT_GE(ms, 0.0f);
  CHECK(cuEventDestroy(start));
  CHECK(cuEventDestroy(stop));
  CHECK(cuMemcpyDtoH(c.data(), dc, bytes));
  // ASSERT stops at the first wrong element, so a broken kernel does not print thousands of
  // failures.
  for (int i = 0; i < n; ++i) ASSERT_EQ(c[i], static_cast<float>(3 * i)) << i;
  CHECK(cuMemFree(da));
  CHECK(cuMemFree(db));
  CHECK(cuMemFree(dc));
  CHECK(cuModuleUnload(module));
  CHECK(cuCtxDestroy(context));
  // Starts non-null, so the check below shows that the query wrote null after the current context
  // was destroyed.
  CUcontext after = reinterpret_cast<CUcontext>(1);
  CHECK(cuCtxGetCurrent(&after));
  EXPECT_EQ(after, nullptr);
}

// Two contexts through push and pop, the identity queries, fills and a pitched 2D copy
// described with the header's own structure.
TEST(VendorClient, PushPopFillsAndPitchedCopies) {
  CUcontext first, second, popped;
  CHECK(cuInit(0));
#if CUDA_VERSION >= 13000
  CHECK(cuCtxCreate(&first, nullptr, 0, 0));
  // The later creation leaves second current, on top of first; the null arguments below therefore
  // mean second.
  CHECK(cuCtxCreate(&second, nullptr, 0, 0));
#else
  CHECK(cuCtxCreate(&first, 0, 0));
  CHECK(cuCtxCreate(&second, 0, 0));
#endif
  unsigned long long first_id = 0, second_id = 0;
  unsigned version = 0;
  CHECK(cuCtxGetId(first, &first_id));
  CHECK(cuCtxGetId(nullptr, &second_id));
  EXPECT_NE(first_id, second_id);
  CHECK(cuCtxGetApiVersion(nullptr, &version));
  EXPECT_GE(version, 3020u);
  CHECK(cuCtxPopCurrent(&popped));
  EXPECT_EQ(popped, second);
  // Puts second back, so that the image and the stream are made in it.
  CHECK(cuCtxPushCurrent(second));

  // A 4 × 3 block of floats inside an 8-float-wide pitched device image.
  const size_t pitch = 8 * sizeof(float), rows = 5;
  CUdeviceptr image;
  CHECK(cuMemAlloc(&image, pitch * rows));
  // The count is in 32-bit words, not bytes: 32 x 5 / 4 = 40.
  CHECK(cuMemsetD32(image, 0, pitch * rows / 4));
  std::vector<float> host(6 * 3);
  // Values start at 1, so no copied element can be mistaken for the zero fill.
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i + 1);
  CUDA_MEMCPY2D up = {};
  up.srcMemoryType = CU_MEMORYTYPE_HOST;
  up.srcHost = host.data();
  up.srcPitch = 6 * sizeof(float);
  up.srcXInBytes = sizeof(float);  // from column 1 of the host rows
  up.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  up.dstDevice = image;
  up.dstPitch = pitch;
  up.dstXInBytes = 2 * sizeof(float);
  // X offsets are in bytes and Y in rows, so the block starts at byte 1 x 32 + 8 = 40, which is
  // whole[10].
  up.dstY = 1;
  up.WidthInBytes = 4 * sizeof(float);
  up.Height = 3;
  CHECK(cuMemcpy2D(&up));
  std::vector<float> whole(8 * rows, -1.0f);
  CHECK(cuMemcpyDtoH(whole.data(), image, pitch * rows));
  for (size_t r = 0; r < rows; ++r) {
    for (size_t col = 0; col < 8; ++col) {
      const bool inside = r >= 1 && r < 4 && col >= 2 && col < 6;
      // Undoes both offsets: row 1, column 2 expects host[1] = 2, and row 3, column 5 expects
      // host[16] = 17.
      const float expected = inside ? host[(r - 1) * 6 + (col - 2) + 1] : 0.0f;
      EXPECT_EQ(whole[r * 8 + col], expected) << r << ", " << col;
    }
  }
  // Back to the host, device to host with a stream, densely packed.
  CUstream stream;
  CHECK(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  std::vector<float> back(4 * 3, 0.0f);
  CUDA_MEMCPY2D down = {};
  down.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  down.srcDevice = image;
  down.srcPitch = pitch;
  down.srcXInBytes = 2 * sizeof(float);
  down.srcY = 1;
  down.dstMemoryType = CU_MEMORYTYPE_HOST;
  down.dstHost = back.data();
  down.dstPitch = 4 * sizeof(float);
  down.WidthInBytes = 4 * sizeof(float);
  down.Height = 3;
  CHECK(cuMemcpy2DAsync(&down, stream));
  // The copy is queued on the stream, so back may be read only after this.
  CHECK(cuStreamSynchronize(stream));
  for (size_t r = 0; r < 3; ++r) {
    for (size_t col = 0; col < 4; ++col) EXPECT_EQ(back[r * 4 + col], host[r * 6 + col + 1]);
  }
  down.Height = rows;  // reads past the allocation
  EXPECT_EQ(cuMemcpy2D(&down), CUDA_ERROR_INVALID_VALUE);
  // Height is valid again, so the pitch alone can cause the next refusal.
  down.Height = 3;
  down.srcPitch = 2 * sizeof(float);  // rows overlap: pitch below the width
  EXPECT_EQ(cuMemcpy2D(&down), CUDA_ERROR_INVALID_VALUE);
  CHECK(cuStreamDestroy(stream));
  CHECK(cuMemFree(image));
  CHECK(cuCtxDestroy(second));
  CHECK(cuCtxDestroy(first));
}

}  // namespace

#else

// Leaves a visible skipped test where the header is absent.
TEST(VendorClient, NeedsTheVendorHeader) { GTEST_SKIP() << "no cuda.h from the CUDA toolkit"; }

#endif
