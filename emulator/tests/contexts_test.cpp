// Contexts that clients make themselves, the calling thread's context stack, the identity
// queries, and what a context's reset or destruction takes away (and the checker's report of
// later uses); 16- and 32-bit fills.
#include <gmock/gmock.h>

#include <thread>

#include "emu_test.hpp"

namespace {

using namespace emu_test;
using ::testing::HasSubstr;

CUcontext current() {
  CUcontext c = nullptr;
  EXPECT_CU(cuCtxGetCurrent(&c));
  return c;
}

unsigned long long id_of(CUcontext c) {
  unsigned long long id = 0;
  EXPECT_CU(cuCtxGetId(c, &id));
  return id;
}

TEST_F(Emu, CreatedContextsFormAStackWithPushAndPop) {
  CUcontext a = nullptr, b = nullptr, popped = nullptr;
  ASSERT_CU(cuCtxCreate_v2(&a, 0, 0));
  EXPECT_EQ(current(), a);
  ASSERT_CU(cuCtxCreate_v4(&b, nullptr, 4, 0));  // blocking synchronisation
  EXPECT_EQ(current(), b);
  unsigned flags = 0;
  ASSERT_CU(cuCtxGetFlags(&flags));
  EXPECT_EQ(flags, 4u);
  ASSERT_CU(cuCtxPopCurrent_v2(&popped));
  EXPECT_EQ(popped, b);
  EXPECT_EQ(current(), a);
  ASSERT_CU(cuCtxPushCurrent_v2(b));
  ASSERT_CU(cuCtxSetCurrent(ctx_));  // replaces the top: b
  ASSERT_CU(cuCtxPopCurrent_v2(&popped));
  EXPECT_EQ(popped, ctx_);
  EXPECT_EQ(current(), a);
  ASSERT_CU(cuCtxPopCurrent_v2(nullptr));
  EXPECT_EQ(current(), ctx_);  // the fixture's primary context, set before the first create

  const unsigned long long ids[] = {id_of(a), id_of(b), id_of(ctx_)};
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_EQ(id_of(nullptr), ids[2]);
  EXPECT_EQ(id_of(a), ids[0]);
  unsigned version = 0;
  ASSERT_CU(cuCtxGetApiVersion(b, &version));
  EXPECT_EQ(version, 3020u);
  EXPECT_EQ(cuCtxGetApiVersion(b, nullptr), CUDA_ERROR_INVALID_VALUE);

  // Each context has its own device memory and streams; destroying one leaves the other.
  ASSERT_CU(cuCtxPushCurrent_v2(a));
  CUdeviceptr in_a = device_copy({1, 2, 3});
  ASSERT_CU(cuCtxSetCurrent(b));
  CUdeviceptr in_b = device_copy({4, 5, 6});
  EXPECT_CU(cuMemFree_v2(in_b));
  ASSERT_CU(cuCtxSetCurrent(a));
  EXPECT_EQ(host_copy(in_a, 3), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_CU(cuMemFree_v2(in_a));

  EXPECT_CU(cuCtxDestroy_v2(a));  // current: popped, back to the primary context
  EXPECT_EQ(current(), ctx_);
  EXPECT_CU(cuCtxDestroy_v2(b));
  EXPECT_EQ(current(), ctx_);
  for (CUcontext gone : {a, b}) {
    EXPECT_EQ(cuCtxDestroy_v2(gone), CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(cuCtxPushCurrent_v2(gone), CUDA_ERROR_INVALID_CONTEXT);
    unsigned long long id = 0;
    EXPECT_EQ(cuCtxGetId(gone, &id), CUDA_ERROR_INVALID_CONTEXT);
  }
  EXPECT_EQ(cuCtxDestroy_v2(ctx_), CUDA_ERROR_INVALID_CONTEXT);  // primary: released, not destroyed
  EXPECT_EQ(stats().reclaimed, before_.reclaimed);                // nothing was left in them
}

TEST_F(Emu, ContextCreationArgumentsAreChecked) {
  CUcontext c = nullptr;
  CUexecAffinityParam* affinity = reinterpret_cast<CUexecAffinityParam*>(&c);
  struct CreateParams {  // the vendor's creation parameters: affinity array and count, CIG
    void* affinity;
    int affinity_count;
    void* cig;
  };
  CreateParams with_affinity{affinity, 1, nullptr}, with_cig{nullptr, 0, &c}, plain{nullptr, 0, nullptr};
  const auto v4 = [&](CreateParams* p, unsigned flags, CUdevice dev) {
    return cuCtxCreate_v4(&c, reinterpret_cast<CUctxCreateParams*>(p), flags, dev);
  };
  EXPECT_EQ(cuCtxCreate_v2(&c, 0x100, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuCtxCreate_v2(&c, 3, 0), CUDA_ERROR_INVALID_VALUE);  // two scheduling policies
  EXPECT_EQ(cuCtxCreate_v2(&c, 0, 7), CUDA_ERROR_INVALID_DEVICE);
  EXPECT_EQ(cuCtxCreate_v2(nullptr, 0, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuCtxCreate_v3(&c, affinity, 1, 0, 0), CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY);
  EXPECT_EQ(cuCtxCreate_v3(&c, nullptr, -1, 0, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(v4(&with_affinity, 0, 0), CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY);
  EXPECT_EQ(v4(&with_cig, 0, 0), CUDA_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(current(), ctx_);  // nothing made, nothing pushed
  ASSERT_CU(v4(&plain, 0, 0));
  EXPECT_CU(cuCtxDestroy_v2(c));
  ASSERT_CU(cuCtxCreate_v3(&c, nullptr, 0, 0, 0));
  EXPECT_CU(cuCtxDestroy_v2(c));
  EXPECT_EQ(cuCtxPushCurrent_v2(nullptr), CUDA_ERROR_INVALID_VALUE);
  CUuuid uuid{}, uuid_v2{};
  ASSERT_CU(cuDeviceGetUuid(&uuid, 0));
  ASSERT_CU(cuDeviceGetUuid_v2(&uuid_v2, 0));
  EXPECT_EQ(std::string(uuid.bytes, 16), std::string(uuid_v2.bytes, 16));
  EXPECT_EQ(cuDeviceGetUuid_v2(&uuid, 1), CUDA_ERROR_INVALID_DEVICE);
}

// A thread that still has a destroyed context current gets CONTEXT_IS_DESTROYED.
TEST_F(Emu, ThreadsWithADestroyedContextCurrentAreTold) {
  CUcontext c = nullptr;
  ASSERT_CU(cuCtxCreate_v2(&c, 0, 0));
  ASSERT_CU(cuCtxPopCurrent_v2(nullptr));
  CUresult before = CUDA_ERROR_UNKNOWN, after = CUDA_ERROR_UNKNOWN;
  std::thread([&] {
    cuCtxSetCurrent(c);
    before = cuCtxSynchronize();
    EXPECT_CU(cuCtxDestroy_v2(c));
  }).join();
  std::thread([&] {
    cuCtxPushCurrent_v2(ctx_);
    cuCtxSetCurrent(nullptr);
    after = cuCtxSynchronize();
  }).join();
  EXPECT_EQ(before, CUDA_SUCCESS);
  EXPECT_EQ(after, CUDA_ERROR_INVALID_CONTEXT);
  // A thread on which it was current before the destruction.
  ASSERT_CU(cuCtxCreate_v2(&c, 0, 0));
  CUresult stale = CUDA_ERROR_UNKNOWN;
  std::mutex mu;
  std::condition_variable cv;
  bool current_set = false, destroyed = false;
  std::thread user([&] {
    cuCtxSetCurrent(c);
    std::unique_lock lock(mu);
    current_set = true;
    cv.notify_all();
    cv.wait(lock, [&] { return destroyed; });
    CUdeviceptr p = 0;
    stale = cuMemAlloc_v2(&p, 16);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return current_set; });
  }
  EXPECT_CU(cuCtxDestroy_v2(c));
  {
    std::lock_guard lock(mu);
    destroyed = true;
  }
  cv.notify_all();
  user.join();
  EXPECT_EQ(stale, CUDA_ERROR_CONTEXT_IS_DESTROYED);
}

// The last release of the primary context resets it: what was made in it is taken away, the
// checker lists it, and every later use of it is reported.
TEST_F(EmuModule, LastPrimaryReleaseResetsTheContext) {
  CUfunction reader = reader_;
  CUmodule module = module_;
  module_ = nullptr;  // reclaimed below, not unloaded by the fixture
  CUdeviceptr buffer = device_copy({7, 8});
  CUstream stream;
  CUevent event;
  ASSERT_CU(cuStreamCreate(&stream, kNonBlocking));
  ASSERT_CU(cuEventCreate(&event, 0));
  const unsigned long long old_id = id_of(nullptr);
  const ZevEmuStats made = stats();

  ASSERT_CU(cuDevicePrimaryCtxRelease_v2(0));  // the fixture's retain was the only one
  EXPECT_EQ(stats().reclaimed, made.reclaimed + 4);
  EXPECT_EQ(stats().live_buffers, made.live_buffers - 1);
  EXPECT_EQ(stats().live_streams, made.live_streams - 1);
  EXPECT_EQ(stats().live_events, made.live_events - 1);
  EXPECT_EQ(stats().live_modules, made.live_modules - 1);
  const std::string reclaim_report = report();
  for (const char* line : {"stream 0x", "event 0x", "module 0x", "buffer 0x"}) {
    EXPECT_THAT(reclaim_report,
                HasSubstr(std::string(line)));
  }
  EXPECT_THAT(reclaim_report, HasSubstr("reclaimed by the reset of the primary context of device 0"));

  CUcontext again = nullptr;
  ASSERT_CU(cuDevicePrimaryCtxRetain(&again, 0));
  EXPECT_EQ(again, ctx_);
  EXPECT_NE(id_of(nullptr), old_id);  // a new context behind the same handle
  unsigned value = 0;
  CUfunction f;
  const struct {
    const char* entry;
    CUresult status;
  } uses[] = {
      {"cuMemcpyDtoH_v2", cuMemcpyDtoH_v2(&value, buffer, 4)},
      {"cuMemFree_v2", cuMemFree_v2(buffer)},
      {"cuStreamSynchronize", cuStreamSynchronize(stream)},
      {"cuEventRecord", cuEventRecord(event, nullptr)},
      {"cuModuleGetFunction", cuModuleGetFunction(&f, module, "reader")},
      {"cuLaunchKernel", launch(reader, {}, {}, nullptr, buffer, buffer, 1u)},
  };
  EXPECT_EQ(stats().stale_uses, made.stale_uses + 6);
  const std::string use_report = report();
  for (const auto& use : uses) {
    SCOPED_TRACE(use.entry);
    EXPECT_NE(use.status, CUDA_SUCCESS);
    EXPECT_THAT(use_report, HasSubstr(std::string(" by ") + use.entry +
                                      " after its context was reset or destroyed"));
  }
  EXPECT_EQ(cuModuleUnload(module), CUDA_ERROR_INVALID_HANDLE);
  before_ = stats();  // the fixture compares what is alive with this
}

TEST_F(Emu, FillsOf16And32BitValues) {
  CUdeviceptr p = device_copy(std::vector<unsigned>(8, 0));
  ASSERT_CU(cuMemsetD32_v2(p + 4, 0xdeadbeefu, 3));
  EXPECT_EQ(host_copy(p, 8), (std::vector<unsigned>{0, 0xdeadbeefu, 0xdeadbeefu, 0xdeadbeefu, 0,
                                                    0, 0, 0}));
  ASSERT_CU(cuMemsetD16_v2(p + 16, 0x1234, 3));
  ASSERT_CU(cuMemsetD32Async(p + 28, 7u, 1, nullptr));
  EXPECT_EQ(host_copy(p, 8), (std::vector<unsigned>{0, 0xdeadbeefu, 0xdeadbeefu, 0xdeadbeefu,
                                                    0x12341234u, 0x1234u, 0, 7}));
  // Rows 8 bytes apart, two 32-bit elements each.
  ASSERT_CU(cuMemsetD2D32_v2(p, 8, 5u, 1, 4));
  ASSERT_CU(cuMemsetD2D8_v2(p + 4, 8, 0xff, 1, 2));
  EXPECT_EQ(host_copy(p, 8), (std::vector<unsigned>{5, 0xdeadbeffu, 5, 0xdeadbeffu, 5, 0x1234u,
                                                    5, 7}));
  struct Case {
    CUresult status;
    CUdeviceptr dst;
    size_t pitch, width, height;
  };
  for (const Case& c : {Case{CUDA_ERROR_INVALID_VALUE, p + 2, 0, 1, 1},    // misaligned
                        Case{CUDA_ERROR_INVALID_VALUE, p, 0, 9, 1},        // past the end
                        Case{CUDA_ERROR_INVALID_VALUE, p, 4, 2, 2},        // pitch below width
                        Case{CUDA_ERROR_INVALID_VALUE, p + 24, 8, 1, 2},   // last row past the end
                        Case{CUDA_SUCCESS, p + 2, 0, 0, 1}}) {             // nothing to fill
    EXPECT_EQ(cuMemsetD2D32_v2(c.dst, c.pitch, 1u, c.width, c.height), c.status);
  }
  EXPECT_EQ(cuMemsetD32_v2(p + 32, 1u, 1), CUDA_ERROR_INVALID_VALUE);
  EXPECT_CU(cuMemFree_v2(p));
}

}  // namespace
