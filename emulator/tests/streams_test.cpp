// Streams run asynchronously and in order; events mark queue positions; waits and the legacy
// default stream order work across streams; host copies into pageable memory finish first.
#include "emu_test.hpp"

namespace {

using namespace emu_test;

constexpr unsigned kN = 2;
const std::vector<unsigned> kZeros(kN, 0);
const std::vector<unsigned> kWritten{100, 101};

class Streams : public EmuModule {
 protected:
  void SetUp() override {
    EmuModule::SetUp();
    if (IsSkipped()) return;
    data_ = device_copy(kZeros);
    copy_ = device_copy(kZeros);
  }
  void TearDown() override {
    if (data_) EXPECT_CU(cuMemFree_v2(data_));
    if (copy_) EXPECT_CU(cuMemFree_v2(copy_));
    EmuModule::TearDown();
  }
  CUdeviceptr data_ = 0, copy_ = 0;
};

// The reader on stream b sees the writer's data on stream a only when b waits for an event
// recorded after the writer.
TEST_F(Streams, ReaderOnAnotherStreamSeesTheWriterOnlyAfterAWait) {
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "with a wait" : "without a wait");
    CUstream a, b;
    CUevent written;
    ASSERT_CU(cuStreamCreate(&a, kNonBlocking));
    ASSERT_CU(cuStreamCreate(&b, kNonBlocking));
    ASSERT_CU(cuEventCreate(&written, 2));
    ASSERT_CU(cuMemsetD8_v2(data_, 0, kN * sizeof(unsigned)));
    ASSERT_CU(slow_write(data_, kN, 100, kSlowDelayUs, a));
    ASSERT_CU(cuEventRecord(written, a));
    if (wait) ASSERT_CU(cuStreamWaitEvent(b, written, 0));
    ASSERT_CU(read(data_, copy_, kN, b));
    EXPECT_EQ(host_copy(copy_, kN, b), wait ? kWritten : kZeros);
    ASSERT_CU(cuStreamSynchronize(a));
    EXPECT_EQ(host_copy(data_, kN, a), kWritten);
    EXPECT_CU(cuEventDestroy_v2(written));
    EXPECT_CU(cuStreamDestroy_v2(a));
    EXPECT_CU(cuStreamDestroy_v2(b));
  }
}

// A wait takes the event's latest record at the time of the wait: recording the event again
// elsewhere does not release it.
TEST_F(Streams, AWaitKeepsTheRecordItWasMadeFor) {
  CUstream a, b, c;
  CUevent written;
  ASSERT_CU(cuStreamCreate(&a, kNonBlocking));
  ASSERT_CU(cuStreamCreate(&b, kNonBlocking));
  ASSERT_CU(cuStreamCreate(&c, kNonBlocking));
  ASSERT_CU(cuEventCreate(&written, 0));
  ASSERT_CU(slow_write(data_, kN, 100, kSlowDelayUs, a));
  ASSERT_CU(cuEventRecord(written, a));
  ASSERT_CU(cuStreamWaitEvent(b, written, 0));
  ASSERT_CU(cuEventRecord(written, c));  // reached at once
  ASSERT_CU(cuStreamSynchronize(c));
  EXPECT_CU(cuEventQuery(written));
  ASSERT_CU(read(data_, copy_, kN, b));
  EXPECT_EQ(host_copy(copy_, kN, b), kWritten);
  EXPECT_CU(cuEventDestroy_v2(written));
  for (CUstream s : {a, b, c}) EXPECT_CU(cuStreamDestroy_v2(s));
}

// The legacy default stream waits for earlier work of blocking streams and blocking streams
// wait for its earlier work; non-blocking streams do neither.
TEST_F(Streams, LegacyDefaultStreamOrdersBlockingStreamsOnly) {
  struct Case {
    const char* name;
    unsigned flags;
    bool writer_on_default;
    bool ordered;
  };
  for (const Case& c : {Case{"blocking, then default", 0, false, true},
                        Case{"default, then blocking", 0, true, true},
                        Case{"non-blocking, then default", kNonBlocking, false, false},
                        Case{"default, then non-blocking", kNonBlocking, true, false}}) {
    SCOPED_TRACE(c.name);
    CUstream created;
    ASSERT_CU(cuStreamCreate(&created, c.flags));
    ASSERT_CU(cuMemsetD8_v2(data_, 0, kN * sizeof(unsigned)));
    CUstream writer = c.writer_on_default ? kLegacyStream : created;
    CUstream reader = c.writer_on_default ? created : nullptr;
    ASSERT_CU(slow_write(data_, kN, 100, kSlowDelayUs, writer));
    ASSERT_CU(read(data_, copy_, kN, reader));
    EXPECT_EQ(host_copy(copy_, kN, reader), c.ordered ? kWritten : kZeros);
    ASSERT_CU(cuCtxSynchronize());
    EXPECT_CU(cuStreamDestroy_v2(created));
  }
}

TEST_F(Streams, QueriesReportWorkTheDeviceHasNotReached) {
  CUstream a;
  CUevent before, after, never;
  ASSERT_CU(cuStreamCreate(&a, kNonBlocking));
  ASSERT_CU(cuEventCreate(&before, 0));
  ASSERT_CU(cuEventCreate(&after, 0));
  ASSERT_CU(cuEventCreate(&never, 0));
  ASSERT_CU(cuEventRecord(before, a));
  ASSERT_CU(slow_write(data_, kN, 100, kSlowDelayUs, a));
  ASSERT_CU(cuEventRecord(after, a));
  EXPECT_EQ(cuEventQuery(after), CUDA_ERROR_NOT_READY);
  EXPECT_EQ(cuStreamQuery(a), CUDA_ERROR_NOT_READY);
  float ms = 0;
  EXPECT_EQ(cuEventElapsedTime(&ms, before, after), CUDA_ERROR_NOT_READY);
  EXPECT_CU(cuEventQuery(never));  // never recorded: complete
  ASSERT_CU(cuEventSynchronize(after));
  EXPECT_CU(cuEventQuery(after));
  EXPECT_CU(cuStreamQuery(a));
  ASSERT_CU(cuEventElapsedTime(&ms, before, after));
  EXPECT_GE(ms, kN * kSlowDelayUs / 1000.0f * 0.9f);
  EXPECT_EQ(cuEventElapsedTime(&ms, before, never), CUDA_ERROR_INVALID_HANDLE);
  CUevent untimed;
  ASSERT_CU(cuEventCreate(&untimed, 2));
  ASSERT_CU(cuEventRecord(untimed, a));
  ASSERT_CU(cuEventSynchronize(untimed));
  EXPECT_EQ(cuEventElapsedTime(&ms, before, untimed), CUDA_ERROR_INVALID_HANDLE);
  for (CUevent e : {before, after, never, untimed}) EXPECT_CU(cuEventDestroy_v2(e));
  EXPECT_EQ(cuEventQuery(before), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_CU(cuStreamDestroy_v2(a));
  EXPECT_EQ(cuStreamSynchronize(a), CUDA_ERROR_INVALID_HANDLE);
}

// A copy into pageable host memory returns with the data; a copy from it has taken the source
// when it returns, so the caller may overwrite it at once.
TEST_F(Streams, PageableCopiesAreSafeForTheCaller) {
  CUstream a;
  ASSERT_CU(cuStreamCreate(&a, kNonBlocking));
  ASSERT_CU(slow_write(data_, kN, 100, kSlowDelayUs, a));
  std::vector<unsigned> source{7, 8};
  ASSERT_CU(cuMemcpyHtoDAsync_v2(copy_, source.data(), kN * sizeof(unsigned), a));
  source = {0, 0};
  EXPECT_EQ(host_copy(data_, kN, a), kWritten);  // no synchronisation in between
  EXPECT_EQ(host_copy(copy_, kN, a), (std::vector<unsigned>{7, 8}));
  EXPECT_CU(cuStreamDestroy_v2(a));
}

// Destroying a stream with queued work lets that work finish; a context synchronisation waits
// for it.
TEST_F(Streams, DestroyedStreamFinishesItsWork) {
  CUstream a;
  ASSERT_CU(cuStreamCreate(&a, kNonBlocking));
  ASSERT_CU(slow_write(data_, kN, 100, kSlowDelayUs, a));
  ASSERT_CU(cuStreamDestroy_v2(a));
  ASSERT_CU(cuCtxSynchronize());
  EXPECT_EQ(host_copy(data_, kN), kWritten);
}

TEST_F(Streams, StreamAndEventArgumentsAreChecked) {
  CUstream a;
  CUevent e;
  EXPECT_EQ(cuStreamCreate(&a, 2), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuStreamCreate(nullptr, 0), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuEventCreate(&e, 8), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuEventCreate(&e, 4), CUDA_ERROR_INVALID_VALUE);  // interprocess needs no timing
  EXPECT_EQ(cuStreamDestroy_v2(nullptr), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuStreamSynchronize(reinterpret_cast<CUstream>(0x1230)), CUDA_ERROR_INVALID_HANDLE);
  ASSERT_CU(cuEventCreate(&e, 0));
  EXPECT_EQ(cuStreamWaitEvent(nullptr, e, 1), CUDA_ERROR_INVALID_VALUE);
  EXPECT_CU(cuStreamWaitEvent(nullptr, e, 0));  // never recorded: nothing to wait for
  EXPECT_CU(cuEventDestroy_v2(e));
  EXPECT_EQ(cuEventDestroy_v2(e), CUDA_ERROR_INVALID_HANDLE);
}

}  // namespace
