// Modules, functions and launches: loading, argument kinds, launch events, ordering between
// streams through the buffers' events, and the metering step on fuel-check streams.
#include <fstream>
#include <functional>
#include <iterator>

#include "cublas/sys.hpp"
#include "safe_support.hpp"
#include "zev/panic.hpp"

namespace vorlin::testing {
namespace {

using driver::result::DriverError;
using driver::result::ZEV_ERROR_OUT_OF_FUEL;
using safe::CudaModule;
using safe::CudaSlice;
using safe::CudaStream;
using safe::Ptx;

class SafeLaunchTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    module = take(ctx->load_module(Ptx::from_file(device_module_path())));
    // The emulator may keep a module's library mapped after it is unloaded, and with it the
    // fuel globals of earlier tests.
    write_global(*module, "zev_fuel_used", 0);
    write_global(*module, "zev_fuel_limit", ~0ull);
  }
  void TearDown() override {
    module.reset();
    DeviceTest::TearDown();
  }

  // Launches slow_writer: out[i] = first + i, one element per `delay_us`.
  safe::Result<safe::LaunchEvents> write(CudaStream& stream, CudaSlice<unsigned>& out,
                                         unsigned first, unsigned delay_us = 0) {
    const auto writer = take(module->load_function("slow_writer"));
    const unsigned n = static_cast<unsigned>(out.len());
    return stream.launch_builder(writer).arg(out).arg(n).arg(first).arg(delay_us).launch({}, {}, 0);
  }

  std::shared_ptr<CudaModule> module;
};

TEST_F(SafeLaunchTest, ModulesLoadFromFileAndImage) {
  std::ifstream file(device_module_path(), std::ios::binary);
  std::vector<unsigned char> image((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  auto from_image = take(ctx->load_module(Ptx::from_image(std::move(image))));
  auto stream = ctx->default_stream();
  auto out = take(stream->alloc<unsigned>(3));
  const auto writer = take(from_image->load_function("slow_writer"));
  const unsigned n = 3, first = 10, delay = 0;
  take(stream->launch_builder(writer).arg(out).arg(n).arg(first).arg(delay).launch({}, {}, 0));
  EXPECT_EQ(take(stream->memcpy_dtov(out)), (std::vector<unsigned>{10, 11, 12}));
  EXPECT_EQ(status_of(from_image->load_function("no_such_kernel")), CUDA_ERROR_NOT_FOUND);
  // Source text is not an image the emulator can load: the driver's status is returned.
  EXPECT_NE(status_of(ctx->load_module(Ptx::from_src("not device code"))), 0);
  EXPECT_NE(status_of(ctx->load_module(Ptx::from_file("/nonexistent/module.so"))), 0);
}

TEST_F(SafeLaunchTest, EmbeddedNulsAndNonUtf8PathsArePanics) {
  EXPECT_THROW((void)module->load_function(std::string_view("slow\0writer", 11)), zev::Panic);
  EXPECT_THROW((void)ctx->load_module(Ptx::from_src(std::string("a\0b", 3))), zev::Panic);
  EXPECT_THROW((void)ctx->load_module(Ptx::from_file("/tmp/\xFF.so")), zev::Panic);
  EXPECT_THROW((void)ctx->load_module(Ptx::from_file(std::string("/tmp/a\0b", 8))), zev::Panic);
}

TEST_F(SafeLaunchTest, AFunctionKeepsItsModuleLoaded) {
  CallDelta unload("cuModuleUnload");
  auto writer = std::make_optional(take(module->load_function("slow_writer")));
  module.reset();
  EXPECT_EQ(unload(), 0u);
  auto stream = ctx->default_stream();
  auto out = take(stream->alloc<unsigned>(2));
  const unsigned n = 2, first = 5, delay = 0;
  take(stream->launch_builder(*writer).arg(out).arg(n).arg(first).arg(delay).launch({}, {}, 0));
  EXPECT_EQ(take(stream->memcpy_dtov(out)), (std::vector<unsigned>{5, 6}));
  writer.reset();
  EXPECT_EQ(unload(), 1u);
}

TEST_F(SafeLaunchTest, FunctionQueries) {
  const auto f = take(module->load_function("reader"));
  auto stream = ctx->default_stream();
  EXPECT_GT(take(f.occupancy_max_active_blocks_per_multiprocessor(256, 0, std::nullopt)), 0);
  const auto [min_grid, block] = take(f.occupancy_max_potential_block_size(nullptr, 0, 0, 0u));
  EXPECT_GT(min_grid, 0);
  EXPECT_GT(block, 0);
  EXPECT_GT(take(f.occupancy_available_dynamic_smem_per_block(1, 128)), 0u);
  const safe::LaunchConfig dims{{4, 1, 1}, {128, 1, 1}, 0};
  EXPECT_GT(take(f.occupancy_max_potential_cluster_size(dims, *stream)), 0);
  EXPECT_GE(take(f.occupancy_max_active_clusters(dims, *stream)), 0);
  take(f.set_attribute(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 1024));
  take(f.set_function_cache_config(CU_FUNC_CACHE_PREFER_L1));
  Emu::faults("cuFuncSetCacheConfig@1=1");
  EXPECT_EQ(status_of(f.set_function_cache_config(CU_FUNC_CACHE_PREFER_L1)), 1);
}

// What each argument kind adds to the waits and records: nothing outside multi-stream mode.
TEST_F(SafeLaunchTest, ArgumentKindsOrderOnlyInMultiStreamMode) {
  auto stream = ctx->default_stream();
  const auto f = take(module->load_function("reader"));
  auto in = take(stream->alloc<unsigned>(1));
  auto out = take(stream->alloc<unsigned>(1));
  const unsigned n = 1;
  {
    auto args = stream->launch_builder(f);
    args.arg(std::as_const(in)).arg(out).arg(n);
    EXPECT_TRUE(args.waits().empty());
    EXPECT_TRUE(args.records().empty());
    ASSERT_EQ(args.args().size(), 3u);
    EXPECT_EQ(*static_cast<CUdeviceptr*>(args.args()[0]), in.device_ptr());
    EXPECT_EQ(static_cast<const void*>(args.args()[2]), static_cast<const void*>(&n));
  }
  auto other = take(ctx->new_stream());
  auto args = stream->launch_builder(f);
  args.arg(std::as_const(in)).arg(out).arg(n);
  const std::vector<const safe::CudaEvent*> waits(args.waits().begin(), args.waits().end());
  const std::vector<const safe::CudaEvent*> records(args.records().begin(), args.records().end());
  EXPECT_EQ(waits, (std::vector<const safe::CudaEvent*>{in.write_event(), out.read_event(),
                                                        out.write_event()}));
  EXPECT_EQ(records, (std::vector<const safe::CudaEvent*>{in.read_event(), out.write_event()}));
}

// Once the kernel is queued, every buffer event is recorded after it even when one record
// fails: a buffer whose event was skipped would let its release on another stream hand the
// memory back under the running kernel. The first failure is the launch's result.
TEST_F(SafeLaunchTest, AFailingRecordAfterTheKernelDoesNotSkipTheOthers) {
  auto stream = ctx->default_stream();
  const auto f = take(module->load_function("reader"));
  auto in = take(stream->alloc_zeros<unsigned>(1));
  auto out = take(stream->alloc<unsigned>(1));
  const unsigned n = 1;
  auto other = take(ctx->new_stream());  // multi-stream mode: the kernel records 2 events
  struct Case {
    const char* plan;
    bool launch_events;
    std::uint64_t records;
  };
  // With launch events the records are: before, after, then the buffers' events.
  for (const Case& c : {Case{"cuEventRecord@1=2", false, 2}, Case{"cuEventRecord@2=2", true, 4},
                        Case{"cuEventRecord@3=2", true, 4}}) {
    SCOPED_TRACE(c.plan);
    auto args = stream->launch_builder(f);
    args.arg(std::as_const(in)).arg(out).arg(n);
    if (c.launch_events) args.launch_event_flags(0);
    const CallDelta records("cuEventRecord"), launches("cuLaunchKernel");
    Emu::faults(c.plan);
    EXPECT_EQ(status_of(args.launch({1, 1, 1}, {1, 1, 1}, 0)), 2);
    Emu::faults("");
    EXPECT_EQ(launches(), 1u);
    EXPECT_EQ(records(), c.records);
    EXPECT_EQ(status_of(ctx->check_err()), 0);
  }
}

TEST_F(SafeLaunchTest, LaunchEventsBracketTheKernel) {
  auto stream = ctx->default_stream();
  auto out = take(stream->alloc<unsigned>(4));
  const auto writer = take(module->load_function("slow_writer"));
  const unsigned n = 4, first = 0, delay = 1000;
  const auto live = Emu::stats().live_events;
  auto events = take(stream->launch_builder(writer)
                         .arg(out)
                         .arg(n)
                         .arg(first)
                         .arg(delay)
                         .launch_event_flags(0)
                         .launch({}, {}, 0));
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(Emu::stats().live_events, live + 2);
  EXPECT_GT(take(events->first.elapsed_ms(events->second)), 0.0f);
  EXPECT_FALSE(take(write(*stream, out, 0)).has_value());
}

TEST_F(SafeLaunchTest, DefaultStreamLaunchIsNotMetered) {
  auto stream = ctx->default_stream();
  auto out = take(stream->alloc<unsigned>(1));
  RTSigFuel::charge(77, 0);
  CallDelta lookups("cuModuleGetFunction");
  take(write(*stream, out, 1));
  EXPECT_EQ(lookups(), 1u);  // the writer itself, never "finalize_kernel"
  EXPECT_EQ(RTSigFuel::fuel_used(), 77u);
  EXPECT_EQ(read_global(*module, "zev_fuel_used"), 0u);
}

TEST_F(SafeLaunchTest, FuelCheckLaunchWithoutFinalizeKernelIsNotMetered) {
  // The host's device module is one without "finalize_kernel".
  auto plain = take(ctx->load_module(Ptx::from_file(plain_module_path())));
  auto stream = ctx->fuel_check_stream(plain);
  auto out = take(stream->alloc<unsigned>(3));
  const auto fill = take(plain->load_function("fill"));
  const unsigned n = 3, value = 9;
  RTSigFuel::charge(55, 0);
  CallDelta launches("cuLaunchKernel"), allocs("cuMemAllocAsync");
  take(stream->launch_builder(fill).arg(out).arg(n).arg(value).launch({}, {}, 0));
  EXPECT_EQ(launches(), 1u);
  EXPECT_EQ(allocs(), 0u);
  EXPECT_EQ(RTSigFuel::fuel_used(), 55u);
  EXPECT_EQ(take(stream->memcpy_dtov(out)), (std::vector<unsigned>{9, 9, 9}));
}

TEST_F(SafeLaunchTest, MeteredLaunchHandsTheFuelToFinalizeKernel) {
  ctx->enable_memory_tracking(0);
  auto stream = ctx->fuel_check_stream();
  auto out = take(stream->alloc<unsigned>(2));
  RTSigFuel::charge(1234, 0);
  CallDelta launches("cuLaunchKernel");
  take(write(*stream, out, 3));
  EXPECT_EQ(launches(), 2u);
  EXPECT_EQ(RTSigFuel::fuel_used(), 0u);
  EXPECT_EQ(read_global(*module, "zev_fuel_used"), 1234u);
  // The metering step's three buffers are gone again.
  EXPECT_EQ(ctx->device_memory_used(), out.num_bytes());
  EXPECT_EQ(take(stream->memcpy_dtov(out)), (std::vector<unsigned>{3, 4}));
  RTSigFuel::charge(6, 0);
  take(write(*stream, out, 3));
  EXPECT_EQ(read_global(*module, "zev_fuel_used"), 1240u);
}

// A run that tries to have its device work done without the check: the host's device module has
// its own limit lifted (as device code could do to its globals), the host's account allows 1000,
// and one 64 x 64 x 64 product has charged 1,310,720. Every launch below is checked by the host's
// "finalize_kernel" and counted in its account, whatever stream or module it takes, and fails.
TEST_F(SafeLaunchTest, EveryLaunchOnAMeteredStreamIsCheckedByTheHostsModule) {
  auto plain = take(ctx->load_module(Ptx::from_file(plain_module_path())));
  auto copy = take(ctx->load_module(Ptx::from_file(device_module_path())));
  struct Attempt {
    const char* what;
    std::function<std::shared_ptr<CudaStream>(std::shared_ptr<CudaStream>)> stream;
    std::shared_ptr<CudaModule> kernels;
  };
  const auto same = [](std::shared_ptr<CudaStream> s) { return s; };
  const auto fork = [](std::shared_ptr<CudaStream> s) { return take(s->fork()); };
  const auto fork_of_fork = [](std::shared_ptr<CudaStream> s) {
    return take(take(s->fork())->fork());
  };
  const Attempt attempts[] = {
      {"the host's stream", same, module},
      {"a fork of it", fork, module},
      {"a fork of a fork", fork_of_fork, module},
      {"a kernel of a module without finalize_kernel", same, plain},
      {"a kernel of a second copy of the device module", fork, copy},
      {"a fuel-check stream of its own, without account",
       [](std::shared_ptr<CudaStream> s) { return s->context()->fuel_check_stream(); }, module},
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.what);
    (void)RTSigFuel::take_fuel_used();
    const auto account = std::make_shared<safe::GpuFuelAccount>(1000);
    auto host_stream = ctx->fuel_check_stream(module, account);
    auto stream = a.stream(host_stream);
    EXPECT_TRUE(stream->fuel_check());
    EXPECT_EQ(stream->metering_module(), module);
    EXPECT_EQ(stream->fuel_account(), account);
    auto out = take(stream->alloc<unsigned>(3));
    const auto fill = take(a.kernels->load_function(a.kernels == plain ? "fill" : "slow_writer"));
    const unsigned n = 3, value = 9, delay = 0;
    EXPECT_EQ(cublas::sys::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 64, 64, 64, nullptr,
                                          nullptr, 64, nullptr, 64, nullptr, nullptr, 64),
              CUBLAS_STATUS_NOT_INITIALIZED);
    const std::uint64_t device_before = read_global(*module, "zev_fuel_used");
    // Ignoring the error does not help: every later launch is checked again.
    for (int i = 0; i < 3; ++i) {
      auto args = stream->launch_builder(fill);
      args.arg(out).arg(n).arg(value);
      if (a.kernels != plain) args.arg(delay);
      const auto launched = args.launch({}, {}, 0);
      ASSERT_FALSE(launched.ok());
      EXPECT_EQ(launched.error(), DriverError(ZEV_ERROR_OUT_OF_FUEL));
    }
    EXPECT_EQ(account->used(), 1310720u);
    EXPECT_TRUE(account->out_of_fuel());
    // The host's device module was handed the fuel, whatever module the kernel came from.
    EXPECT_EQ(read_global(*module, "zev_fuel_used") - device_before, 1310720u);
    take(stream->synchronize());
  }
}

TEST_F(SafeLaunchTest, TheAccountAllowsUpToItsLimitAndSaturates) {
  const auto account = std::make_shared<safe::GpuFuelAccount>(100);
  auto stream = ctx->fuel_check_stream(module, account);
  auto out = take(stream->alloc<unsigned>(1));
  RTSigFuel::charge(100, 0);
  take(write(*stream, out, 0));  // equal to the limit: still within
  EXPECT_FALSE(account->out_of_fuel());
  EXPECT_TRUE(account->out_of_fuel(1));
  RTSigFuel::charge(~0ull, 0);
  EXPECT_EQ(status_of(write(*stream, out, 0)), ZEV_ERROR_OUT_OF_FUEL);
  EXPECT_EQ(account->used(), ~0ull);  // saturated, not wrapped round to a small total
}

TEST_F(SafeLaunchTest, OutOfFuelFailsWithCode1000AndDestroysTheLaunchEvents) {
  write_global(*module, "zev_fuel_limit", 100);
  auto stream = ctx->fuel_check_stream();
  auto out = take(stream->alloc<unsigned>(1));
  const auto writer = take(module->load_function("slow_writer"));
  const unsigned n = 1, first = 0, delay = 0;
  const auto launch = [&] {
    return stream->launch_builder(writer)
        .arg(out)
        .arg(n)
        .arg(first)
        .arg(delay)
        .launch_event_flags(0)
        .launch({}, {}, 0);
  };
  RTSigFuel::charge(100, 0);
  EXPECT_TRUE(take(launch()).has_value());  // equal to the limit: still within
  const auto live = Emu::stats().live_events;
  RTSigFuel::charge(1, 0);
  const auto failed = launch();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), DriverError(ZEV_ERROR_OUT_OF_FUEL));
  EXPECT_EQ(failed.error().to_string(), "DriverError(ZEV_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  EXPECT_EQ(Emu::stats().live_events, live);
  EXPECT_EQ(RTSigFuel::fuel_used(), 0u);
}

// Every failing call of the launch and of its metering step is returned and leaves nothing
// behind (the fixture checks the emulator after the test); fuel once taken is not given back.
TEST_F(SafeLaunchTest, LaunchAndMeteringFailuresReleaseEverything) {
  ctx->enable_memory_tracking(0);
  auto stream = take(ctx->new_stream());
  auto metered = ctx->fuel_check_stream();
  auto in = take(stream->alloc_zeros<unsigned>(2));
  auto out = take(stream->alloc<unsigned>(2));
  auto metered_out = take(metered->alloc<unsigned>(2));
  const auto reader = take(module->load_function("reader"));
  const unsigned n = 2;
  const auto base_events = Emu::stats().live_events;
  const struct {
    bool on_metered;
    const char* plan;
    int status;
    bool fuel_taken;
  } cases[] = {
      {false, "cuCtxGetCurrent@1=2", 2, false},
      {false, "cuStreamWaitEvent@2=2", 2, false},
      {false, "cuEventCreate@1=2", 2, false},  // the before event
      {false, "cuEventCreate@2=2", 2, false},  // the after event
      {false, "cuLaunchKernel@1=701", 701, false},
      {false, "cuEventRecord@3=2", 2, false},         // the buffers' records
      {true, "cuModuleGetFunction@1=500", 0, false},  // no finalize_kernel: not metered
      {true, "cuModuleGetFunction@1=2", 2, false},    // any other lookup failure is returned
      {true, "cuMemAllocAsync@1=2", 2, true},         // fuel buffer
      {true, "cuMemcpyHtoDAsync_v2@1=2", 2, true},
      {true, "cuMemAllocAsync@2=2", 2, true},     // second buffer
      {true, "cuMemsetD8Async@2=2", 2, true},     // status buffer
      {true, "cuLaunchKernel@2=701", 701, true},  // finalize_kernel
      {true, "cuMemcpyDtoHAsync_v2@1=2", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan);
    RTSigFuel::take_fuel_used();
    RTSigFuel::charge(9, 0);
    CudaStream& s = c.on_metered ? *metered : *stream;
    CudaSlice<unsigned>& o = c.on_metered ? metered_out : out;
    Emu::faults(c.plan);
    const auto result = s.launch_builder(reader)
                            .arg(std::as_const(in))
                            .arg(o)
                            .arg(n)
                            .launch_event_flags(c.on_metered ? 0u : 2u)
                            .launch({}, {}, 0);
    Emu::faults("");
    EXPECT_EQ(status_of(result), c.status);
    EXPECT_EQ(RTSigFuel::fuel_used(), c.fuel_taken ? 0u : 9u);
    (void)ctx->check_err();
    take(ctx->synchronize());
    const ZevEmuStats stats = Emu::stats();
    EXPECT_EQ(stats.live_buffers, 3u);
    EXPECT_EQ(stats.live_events, base_events + (result.ok() ? 2 : 0));
    EXPECT_EQ(ctx->device_memory_used(), 3 * 2 * sizeof(unsigned));
  }
  // A pending error fails the launch before anything is queued.
  CallDelta launches("cuLaunchKernel"), waits("cuStreamWaitEvent");
  ctx->store_pending_error(DriverError(CUDA_ERROR_INVALID_VALUE));
  EXPECT_EQ(
      status_of(
          stream->launch_builder(reader).arg(std::as_const(in)).arg(out).arg(n).launch({}, {}, 0)),
      CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(launches(), 0u);
  EXPECT_EQ(waits(), 0u);
}

// A reader on one stream launched after a slow writer on another sees the writer's data: the
// buffer's write event orders them.
TEST_F(SafeLaunchTest, ReaderOnAnotherStreamSeesTheSlowWritersData) {
  auto writer_stream = take(ctx->new_stream());
  auto reader_stream = take(ctx->new_stream());
  constexpr unsigned kCount = 16;
  auto data = take(writer_stream->alloc_zeros<unsigned>(kCount));
  auto copy = take(reader_stream->alloc_zeros<unsigned>(kCount));
  const auto reader = take(module->load_function("reader"));
  take(write(*writer_stream, data, 100, 5000));
  const unsigned n = kCount;
  take(reader_stream->launch_builder(reader)
           .arg(std::as_const(data))
           .arg(copy)
           .arg(n)
           .launch({}, {}, 0));
  std::vector<unsigned> expected(kCount);
  for (unsigned i = 0; i < kCount; ++i) expected[i] = 100 + i;
  EXPECT_EQ(take(reader_stream->memcpy_dtov(copy)), expected);
}

}  // namespace
}  // namespace vorlin::testing
