// Device buffers: transfers, events and waits, device memory accounting and the limit, and the
// release of everything on every failure.
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>

#include "safe_support.hpp"

namespace vorlin::testing {
namespace {

using driver::result::DriverError;
using safe::CudaContext;
using safe::CudaSlice;
using safe::CudaStream;

using SafeSliceTest = DeviceTest;

template <class T>
void expect_round_trip(CudaStream& stream, const std::vector<T>& data) {
  auto buffer = take(stream.memcpy_stod<T>(data));
  EXPECT_EQ(buffer.len(), data.size());
  EXPECT_EQ(buffer.num_bytes(), data.size() * sizeof(T));
  EXPECT_EQ(take(stream.memcpy_dtov(buffer)), data);
}

TEST_F(SafeSliceTest, CopiesRoundTripAndZerosAreZero) {
  for (bool pools : {true, false}) {
    SCOPED_TRACE(pools ? "memory pools" : "no memory pools");
    Emu::configure("ZEV_EMULATOR_MEMORY_POOLS", pools ? "1" : "0");
    const auto device = take(CudaContext::create(1));
    Emu::configure("ZEV_EMULATOR_MEMORY_POOLS", "1");
    EXPECT_EQ(device->async_alloc_supported(), pools);
    CallDelta async_alloc("cuMemAllocAsync"), sync_alloc("cuMemAlloc_v2"), freed("cuMemFreeAsync");
    auto stream = device->default_stream();
    expect_round_trip<float>(*stream, {1.5f, -2.0f, 3.25f});
    expect_round_trip<std::uint64_t>(*stream, {~0ull, 0, 42});
    expect_round_trip<std::uint8_t>(*stream, {7});
    auto zeros = take(stream->alloc_zeros<std::uint64_t>(5));
    EXPECT_EQ(take(stream->memcpy_dtov(zeros)), std::vector<std::uint64_t>(5, 0));
    EXPECT_EQ(async_alloc(), pools ? 4u : 0u);
    EXPECT_EQ(sync_alloc(), pools ? 0u : 4u);
    EXPECT_EQ(freed(), 3u);  // stream-ordered release whichever call allocated
  }
}

TEST_F(SafeSliceTest, TrackingWithoutLimitStillCounts) {
  ctx->enable_memory_tracking(0);
  auto stream = ctx->default_stream();
  {
    auto floats = take(stream->alloc<float>(10));
    auto zeros = take(stream->alloc_zeros<std::uint64_t>(2));
    EXPECT_EQ(ctx->device_memory_used(), 56u);
    EXPECT_EQ(RTSigFuel::device_memory_used(), 56u);
  }
  EXPECT_EQ(ctx->device_memory_used(), 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), 0u);
  EXPECT_EQ(ctx->get_host_memory_usage(), 0u);
}

// A buffer made before tracking was on is not counted; its release takes away no more than the
// context has counted, so the counters never wrap below zero.
TEST_F(SafeSliceTest, BufferMadeBeforeTrackingIsNotCounted) {
  auto stream = ctx->default_stream();
  auto early = std::make_optional(take(stream->alloc<std::uint8_t>(400)));
  ctx->enable_memory_tracking(0);
  EXPECT_EQ(ctx->device_memory_used(), 0u);
  auto late = std::make_optional(take(stream->alloc<std::uint8_t>(100)));
  EXPECT_EQ(ctx->device_memory_used(), 100u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), 100u);
  early.reset();
  EXPECT_EQ(ctx->device_memory_used(), 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), 0u);
  late.reset();
  EXPECT_EQ(ctx->device_memory_used(), 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), 0u);
}

// Limit 1000 with 996 bytes tracked: 4 more bytes pass, 1 more ends the process with status 82,
// without a message and before any vendor call (every allocation would fail at the driver, and
// a pending error would fail the binding that follows the check).
const bool limit_scenario = register_scenario("limit", [] {
  const auto ctx = take(CudaContext::create(0));
  ctx->enable_memory_tracking(1000);
  auto stream = ctx->default_stream();
  auto held = take(stream->alloc<std::uint8_t>(996));
  auto exact = take(stream->alloc<float>(1));
  std::printf("%llu\n", static_cast<unsigned long long>(ctx->device_memory_used()));
  std::fflush(stdout);
  Emu::faults("cuMemAllocAsync@*=2,cuMemAlloc_v2@*=2,cuCtxGetCurrent@*=2");
  ctx->store_pending_error(DriverError(CUDA_ERROR_INVALID_VALUE));
  auto over = stream->alloc<std::uint8_t>(1);
  return 10 + status_of(over);
});

const bool overflow_scenario = register_scenario("limit-overflow", [] {
  const auto ctx = take(CudaContext::create(0));
  ctx->enable_memory_tracking(1000);
  auto huge =
      ctx->default_stream()->alloc<std::uint64_t>(std::numeric_limits<std::uint64_t>::max() / 4);
  return 10 + status_of(huge);
});

TEST(SafeLimitTest, PassingTheLimitEndsTheProcessWith82) {
  const ChildOutcome limit = run_scenario("limit");
  EXPECT_EQ(limit.exit_status, 82) << limit.output;
  EXPECT_EQ(limit.output, "1000\n");
  const ChildOutcome overflow = run_scenario("limit-overflow");
  EXPECT_EQ(overflow.exit_status, 82) << overflow.output;
  EXPECT_EQ(overflow.output, "");
}

TEST_F(SafeSliceTest, SizesBeyond64BitsNeverReachTheDriver) {
  CallDelta alloc("cuMemAllocAsync");
  const auto huge = ctx->default_stream()->alloc<float>(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(status_of(huge), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(alloc(), 0u);
}

TEST_F(SafeSliceTest, PendingErrorFailsAllocationBeforeTheDriver) {
  CallDelta alloc("cuMemAllocAsync");
  ctx->store_pending_error(DriverError(CUDA_ERROR_INVALID_VALUE));
  EXPECT_EQ(status_of(ctx->default_stream()->alloc<float>(1)), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(alloc(), 0u);
}

// Every failing vendor call of the four operations is returned, and nothing stays allocated,
// counted or alive (the fixture checks the emulator after the test).
TEST_F(SafeSliceTest, FailuresReleaseEverything) {
  ctx->enable_memory_tracking(0);
  auto stream = take(ctx->new_stream());  // multi-stream mode: waits are queued too
  const std::vector<std::uint32_t> data = {1, 2, 3};
  auto source = take(stream->memcpy_stod<std::uint32_t>(data));
  using Op = std::function<int()>;
  const Op alloc = [&] { return status_of(stream->alloc<std::uint32_t>(3)); };
  const Op zeros = [&] { return status_of(stream->alloc_zeros<std::uint32_t>(3)); };
  const Op to_device = [&] { return status_of(stream->memcpy_stod<std::uint32_t>(data)); };
  const Op to_host = [&] { return status_of(stream->memcpy_dtov(source)); };
  const struct {
    const char* name;
    const Op& op;
    const char* plan;
  } cases[] = {
      {"alloc", alloc, "cuMemAllocAsync@1=2"},
      {"alloc", alloc, "cuEventCreate@1=2"},
      {"alloc", alloc, "cuEventCreate@2=2"},
      {"alloc", alloc, "cuCtxGetCurrent@1=2"},
      {"alloc_zeros", zeros, "cuMemAllocAsync@1=2"},
      {"alloc_zeros", zeros, "cuEventCreate@2=2"},
      {"alloc_zeros", zeros, "cuMemsetD8Async@1=2"},
      {"memcpy_stod", to_device, "cuEventCreate@1=2"},
      {"memcpy_stod", to_device, "cuMemcpyHtoDAsync_v2@1=2"},
      {"memcpy_dtov", to_host, "cuMemcpyDtoHAsync_v2@1=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.plan);
    Emu::faults(c.plan);
    EXPECT_EQ(c.op(), 2);
    Emu::faults("");
    EXPECT_TRUE(ctx->check_err().ok());
    EXPECT_EQ(ctx->device_memory_used(), source.num_bytes());
    EXPECT_EQ(RTSigFuel::device_memory_used(), source.num_bytes());
    take(stream->synchronize());
    EXPECT_EQ(Emu::stats().live_buffers, 1u);
    EXPECT_EQ(Emu::stats().live_events, 2u);
  }
}

// Waits and records around a transfer go to the pending error; the transfer itself goes ahead.
TEST_F(SafeSliceTest, FailingWaitsAndRecordsArePendingAndTheTransferGoesAhead) {
  auto stream = take(ctx->new_stream());
  const std::vector<float> data = {4, 5, 6};
  Emu::faults("cuEventRecord@1=600");
  auto buffer = take(stream->memcpy_stod<float>(data));
  EXPECT_EQ(status_of(ctx->check_err()), CUDA_ERROR_NOT_READY);
  Emu::faults("cuStreamWaitEvent@1=600");
  EXPECT_EQ(take(stream->memcpy_dtov(buffer)), data);
  EXPECT_EQ(status_of(ctx->check_err()), CUDA_ERROR_NOT_READY);
  Emu::faults("cuMemsetD8Async@1=2,cuEventRecord@1=600");
  EXPECT_EQ(status_of(stream->alloc_zeros<float>(1)), 2);
  EXPECT_EQ(status_of(ctx->check_err()), CUDA_ERROR_NOT_READY);  // recorded even so
}

// Which waits and records each operation queues: waits only in multi-stream mode, records of
// the buffer's events always; with event tracking off, none at all.
TEST_F(SafeSliceTest, WaitsAndRecordsFollowTheModes) {
  struct Counts {
    std::uint64_t events, waits, records;
  };
  const auto run = [&](CudaStream& stream) {
    CallDelta events("cuEventCreate"), waits("cuStreamWaitEvent"), records("cuEventRecord");
    {
      const std::vector<float> data = {1, 2};
      auto a = take(stream.memcpy_stod<float>(data));  // 2 waits in multi-stream mode, 1 record
      auto b = take(stream.alloc_zeros<float>(2));     // the same
      (void)take(stream.memcpy_dtov(a));               // 1 wait, 1 record
    }                                                  // two releases: 2 waits each
    return Counts{events(), waits(), records()};
  };
  {
    auto plain = ctx->default_stream();
    const Counts single = run(*plain);
    EXPECT_EQ(single.events, 4u);
    EXPECT_EQ(single.waits, 4u);  // the releases only
    EXPECT_EQ(single.records, 3u);
    auto other = take(ctx->new_stream());
    const Counts multi = run(*other);
    EXPECT_EQ(multi.events, 4u);
    EXPECT_EQ(multi.waits, 9u);
    EXPECT_EQ(multi.records, 3u);
  }
  ctx->disable_event_tracking();
  auto stream = take(ctx->new_stream());
  const Counts off = run(*stream);
  EXPECT_EQ(off.events, 0u);
  EXPECT_EQ(off.waits, 0u);
  EXPECT_EQ(off.records, 0u);
  auto buffer = take(stream->alloc<float>(1));
  EXPECT_EQ(buffer.read_event(), nullptr);
  EXPECT_EQ(buffer.write_event(), nullptr);
}

// A release that starts while an error is pending still queues its waits, so the memory is not
// handed back under a reader on another stream; the error stays pending.
TEST_F(SafeSliceTest, ReleaseWithPendingErrorStillWaitsForReadersAndWriters) {
  auto stream = take(ctx->new_stream());
  auto buffer = std::make_optional(take(stream->alloc<float>(8)));
  CallDelta waits("cuStreamWaitEvent"), freed("cuMemFreeAsync");
  ctx->store_pending_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
  buffer.reset();
  EXPECT_EQ(waits(), 2u);
  EXPECT_EQ(freed(), 1u);
  EXPECT_EQ(status_of(ctx->check_err()), CUDA_ERROR_LAUNCH_FAILED);
}

// The waits and records around a transfer and the steps of a release cannot return their
// failures. One failing step must not make the later ones fail too (they would find its error
// pending and never reach the driver): every step is called, and the first failure is the one
// left pending.
TEST_F(SafeSliceTest, AFailingStepDoesNotSkipTheLaterOnes) {
  using Buffer = std::optional<CudaSlice<float>>;
  struct Case {
    const char* name;
    const char* plan;
    std::function<void(CudaStream&, Buffer&)> run;
    const char* transfer;  // the entry of the transfer or fill, if any
    std::uint64_t waits, records, frees;
    int pending;
  };
  const std::vector<float> data = {1, 2, 3};
  const auto release = [](CudaStream&, Buffer& b) { b.reset(); };
  // Made and released at once: the release adds 2 waits and 1 free.
  const auto zeros = [](CudaStream& s, Buffer&) { EXPECT_TRUE(s.alloc_zeros<float>(4).ok()); };
  const auto upload = [&](CudaStream& s, Buffer&) { EXPECT_TRUE(s.memcpy_stod<float>(data).ok()); };
  const auto download = [&](CudaStream& s, Buffer& b) { EXPECT_EQ(take(s.memcpy_dtov(*b)), data); };
  const std::vector<Case> cases = {
      {"release", "cuStreamWaitEvent@1=2", release, nullptr, 2, 0, 1, 2},
      {"release, both waits fail", "cuStreamWaitEvent@1=2,cuStreamWaitEvent@2=700", release,
       nullptr, 2, 0, 1, 2},
      {"alloc_zeros", "cuStreamWaitEvent@1=2", zeros, "cuMemsetD8Async", 4, 1, 1, 2},
      {"memcpy_stod", "cuStreamWaitEvent@1=2", upload, "cuMemcpyHtoDAsync_v2", 4, 1, 1, 2},
      {"memcpy_dtov", "cuStreamWaitEvent@1=2", download, "cuMemcpyDtoHAsync_v2", 1, 1, 0, 2},
      {"memcpy_dtov with an earlier error pending", "",
       [&](CudaStream& s, Buffer& b) {
         s.context()->store_pending_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
         download(s, b);
       },
       "cuMemcpyDtoHAsync_v2", 1, 1, 0, CUDA_ERROR_LAUNCH_FAILED},
  };
  auto stream = take(ctx->new_stream());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer(take(stream->memcpy_stod<float>(data)));
    take(stream->synchronize());
    CallDelta waits("cuStreamWaitEvent"), records("cuEventRecord"), frees("cuMemFreeAsync"),
        transfers(c.transfer != nullptr ? c.transfer : "cuMemsetD8Async");
    Emu::faults(c.plan);
    c.run(*stream, buffer);
    Emu::faults("");
    EXPECT_EQ(waits(), c.waits);
    EXPECT_EQ(records(), c.records);
    EXPECT_EQ(frees(), c.frees);
    EXPECT_EQ(transfers(), c.transfer != nullptr ? 1u : 0u);
    EXPECT_EQ(status_of(ctx->check_err()), c.pending);
    buffer.reset();
    EXPECT_EQ(status_of(ctx->check_err()), 0);
  }
}

TEST_F(SafeSliceTest, FailingReleaseBecomesPending) {
  auto buffer = std::make_optional(take(ctx->default_stream()->alloc<float>(2)));
  const CUdeviceptr ptr = buffer->device_ptr();
  Emu::faults("cuMemFreeAsync@1=700");
  buffer.reset();
  EXPECT_EQ(status_of(ctx->check_err()), CUDA_ERROR_ILLEGAL_ADDRESS);
  Emu::faults("");
  EXPECT_EQ(driver::sys::culib().cuMemFreeAsync(ptr, nullptr), CUDA_SUCCESS);  // what the fault left behind
}

}  // namespace
}  // namespace vorlin::testing
