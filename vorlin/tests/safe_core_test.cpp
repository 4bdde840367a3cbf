// Contexts, streams, events, the scope guard, the poisoning lock and the text helpers.
#include <stdexcept>
#include <thread>

#include "driver/safe/text.hpp"
#include "safe_support.hpp"
#include "zev/panic.hpp"

namespace vorlin::testing {
namespace {

using driver::result::DriverError;
using safe::CudaContext;
using safe::CudaEvent;
using safe::CudaStream;

using SafeContextTest = DeviceTest;

TEST_F(SafeContextTest, FreshContextState) {
  EXPECT_TRUE(ctx->is_event_tracking());
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  EXPECT_FALSE(ctx->is_memory_tracking());
  EXPECT_TRUE(ctx->check_err().ok());
  EXPECT_EQ(ctx->get_host_memory_usage(), 0u);
  EXPECT_EQ(take(CudaContext::device_count()), 2);
  EXPECT_FALSE(take(ctx->name()).empty());
  // The expected value is read from the driver, so the check holds whether or not the device
  // offers memory pools.
  const int pools = take(ctx->attribute(CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED));
  EXPECT_EQ(ctx->async_alloc_supported(), pools > 0);
  const auto other = take(CudaContext::create(1));
  EXPECT_NE(take(ctx->uuid()), take(other->uuid()));
  EXPECT_FALSE(safe::same_context(*ctx, *other));
}

// Each failing step of `create` ends it with its status, and no primary context stays retained
// (device 1, which the fixture does not hold).
TEST_F(SafeContextTest, CreateFailuresReleaseThePrimaryContext) {
  // A plan "entry@1=999" makes the next call of that entry return 999. Counting starts when the
  // plan is set: the fixture has already been through cuInit, yet the fault still hits.
  for (const char* entry : {"cuInit", "cuDeviceGet", "cuDevicePrimaryCtxRetain",
                            "cuDeviceGetAttribute", "cuCtxGetCurrent", "cuCtxSetCurrent"}) {
    SCOPED_TRACE(entry);
    take(ctx->bind_to_thread());  // so that binding the new context has to set it current
    // The fixture's own context is retained throughout, so the check compares with this count and
    // not with zero.
    const std::uint64_t retained = Emu::stats().retained_contexts;
    Emu::faults(std::string(entry) + "@1=999");
    const auto created = CudaContext::create(1);
    // Cleared before the next pass, whose bind calls cuCtxGetCurrent itself.
    Emu::faults("");
    EXPECT_EQ(status_of(created), 999);
    EXPECT_EQ(Emu::stats().retained_contexts, retained);
  }
}

// The driver takes a device ordinal as a signed 32-bit value. A larger ordinal is refused before
// any vendor call, as the driver refuses a device it does not have: cut to 32 bits it would
// open another device (2^32 + 1 would be device 1) under an ordinal that no longer matches it.
TEST_F(SafeContextTest, OrdinalsBeyondTheDriversRangeAreRefusedBeforeAnyVendorCall) {
  // 2^31 is the first ordinal a signed 32-bit value cannot hold; big - 1 = 2147483647 is the last
  // one that fits.
  const std::uint64_t big = std::uint64_t{1} << 31;
  for (const std::uint64_t ordinal :
       {big, big + 1, (std::uint64_t{1} << 32) + 1, ~std::uint64_t{0}}) {
    SCOPED_TRACE(ordinal);
    CallDelta init("cuInit"), get("cuDeviceGet");
    // The status equals the driver's own for a missing device, so only the two call counts show
    // who refused.
    EXPECT_EQ(status_of(CudaContext::create(ordinal)), CUDA_ERROR_INVALID_DEVICE);
    EXPECT_EQ(init(), 0u);
    EXPECT_EQ(get(), 0u);
  }
  // The largest ordinal in range passes the check and reaches cuDeviceGet once; the refusal then
  // comes from there.
  CallDelta get("cuDeviceGet");
  EXPECT_EQ(status_of(CudaContext::create(big - 1)), CUDA_ERROR_INVALID_DEVICE);  // the driver's
  EXPECT_EQ(get(), 1u);
}

TEST_F(SafeContextTest, BindAsksFirstAndSetsOnlyWhenDifferent) {
  // Makes ctx current before counting starts, so the bind under test finds nothing to change.
  take(ctx->bind_to_thread());
  CallDelta set("cuCtxSetCurrent"), get("cuCtxGetCurrent");
  take(ctx->bind_to_thread());
  EXPECT_EQ(get(), 1u);
  EXPECT_EQ(set(), 0u);
  // Creating the context on device 1 sets it current (first set), and binding ctx again sets it
  // back (second set).
  const auto other = take(CudaContext::create(1));  // now current
  take(ctx->bind_to_thread());
  EXPECT_EQ(set(), 2u);
  // Another thread starts without a current context.
  std::thread([&] { take(ctx->synchronize()); }).join();
  // The new thread has no current context, so the bind inside synchronize needs a third set. The
  // count covers calls from every thread, and the join makes it final before it is read.
  EXPECT_EQ(set(), 3u);
}

TEST_F(SafeContextTest, MemoryTrackingKeepsTheFirstLimit) {
  const auto same = ctx->enable_memory_tracking(1000);
  EXPECT_EQ(same.get(), ctx.get());
  // Each call returns the context, so they chain. Neither the lower limit 5 nor 0 replaces the
  // 1000 set first.
  ctx->enable_memory_tracking(5)->enable_memory_tracking(0);
  EXPECT_TRUE(ctx->is_memory_tracking());
  EXPECT_EQ(ctx->device_memory_limit(), 1000u);
}

TEST_F(SafeContextTest, PendingErrorIsReportedOnceByTheNextGatedOperation) {
  ctx->store_pending_error(DriverError(CUDA_ERROR_INVALID_VALUE));
  ctx->store_pending_error(driver::result::Result<void>());  // success stores nothing
  CallDelta sync("cuCtxSynchronize");
  // The stored error is returned in place of doing the work: cuCtxSynchronize is not reached.
  // Reporting it also clears it, so the next synchronize runs normally.
  EXPECT_EQ(status_of(ctx->synchronize()), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(sync(), 0u);
  EXPECT_TRUE(ctx->check_err().ok());
  take(ctx->synchronize());
  EXPECT_EQ(sync(), 1u);
  // Of two stored failures the later one is reported.
  ctx->store_pending_error(DriverError(CUDA_ERROR_INVALID_VALUE));
  ctx->store_pending_error(DriverError(CUDA_ERROR_NOT_READY));
  EXPECT_EQ(status_of(ctx->new_event()), CUDA_ERROR_NOT_READY);
}

TEST_F(SafeContextTest, NewStreamEntersMultiStreamModeAfterFinishingQueuedWork) {
  CallDelta sync("cuCtxSynchronize"), created("cuStreamCreate");
  {
    // Leaving single-stream mode waits once for the whole context, so work queued earlier is
    // finished before a second stream can overlap it.
    auto first = take(ctx->new_stream());
    EXPECT_TRUE(ctx->is_in_multi_stream_mode());
    EXPECT_EQ(sync(), 1u);
    auto second = take(ctx->new_stream());
    EXPECT_EQ(sync(), 1u);  // already in multi-stream mode
    EXPECT_EQ(ctx->stream_count(), 2u);
    // The mode depends on the number of live streams: dropping one of two keeps it, and the end of
    // the scope drops the last and ends it.
    first.reset();
    EXPECT_TRUE(ctx->is_in_multi_stream_mode());
  }
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  EXPECT_EQ(created(), 2u);
  // Without event tracking nothing orders on events, so nothing is synchronised either.
  ctx->disable_event_tracking();
  auto stream = take(ctx->new_stream());
  // The counter still holds the one synchronisation from the first stream; this stream added none.
  EXPECT_EQ(sync(), 1u);
}

TEST_F(SafeContextTest, FailedStreamCreationLeavesSingleStreamMode) {
  // Creating a stream has two driver steps that can fail. Whichever does, the context must not
  // stay in multi-stream mode with no stream to end it.
  for (const char* plan : {"cuStreamCreate@1=2", "cuCtxSynchronize@1=2"}) {
    SCOPED_TRACE(plan);
    Emu::faults(plan);
    EXPECT_EQ(status_of(ctx->new_stream()), 2);
    EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  }
  // A fork makes its stream without synchronising the context, so here only the creation itself is
  // made to fail.
  Emu::faults("cuStreamCreate@1=2");
  EXPECT_EQ(status_of(ctx->default_stream()->fork()), 2);
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
}

TEST_F(SafeContextTest, ForkJoinsItsParentWithoutSynchronisingTheContext) {
  auto parent = ctx->default_stream();
  CallDelta sync("cuCtxSynchronize"), record("cuEventRecord"), wait("cuStreamWaitEvent"),
      destroyed("cuEventDestroy_v2");
  // The fork records an event on the parent and makes the child wait for it, so the child's work
  // runs after what the parent had queued. That gives one record, one wait and one destroyed
  // event.
  auto child = take(parent->fork());
  EXPECT_FALSE(child->fuel_check());
  EXPECT_NE(child->stream_handle(), nullptr);
  // Only the child counts; the default stream has no driver stream of its own.
  EXPECT_EQ(ctx->stream_count(), 1u);
  EXPECT_EQ(sync(), 0u);
  EXPECT_EQ(record(), 1u);
  EXPECT_EQ(wait(), 1u);
  EXPECT_EQ(destroyed(), 1u);  // the join's event
}

TEST_F(SafeContextTest, DefaultAndFuelCheckStreamsDestroyNothing) {
  CallDelta destroyed("cuStreamDestroy_v2"), created("cuStreamCreate");
  {
    // Both objects stand for the driver's null stream, which nobody creates or destroys. They are
    // therefore not counted and do not switch the context to multi-stream mode.
    auto plain = ctx->default_stream();
    auto metered = ctx->fuel_check_stream();
    EXPECT_EQ(plain->stream_handle(), nullptr);
    EXPECT_FALSE(plain->fuel_check());
    EXPECT_TRUE(metered->fuel_check());
    EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  }
  EXPECT_EQ(destroyed(), 0u);
  EXPECT_EQ(created(), 0u);
  EXPECT_EQ(ctx->stream_count(), 0u);
}

// A destructor that starts while an error is pending keeps it pending, and still hands its
// release to the driver.
TEST_F(SafeContextTest, DestructorsKeepAPendingErrorAndStillRelease) {
  struct Case {
    const char* release;
    std::function<std::function<void()>()> make;  // makes the object, returns its drop
  };
  // std::function needs a copyable closure, so the object sits in a holder behind a shared_ptr.
  // Resetting the holder runs the destructor at a chosen moment, while the closure is still alive.
  auto module_drop = [&] {
    auto module = std::make_shared<std::shared_ptr<safe::CudaModule>>(
        take(ctx->load_module(safe::Ptx::from_file(device_module_path()))));
    return std::function<void()>([module] { module->reset(); });
  };
  const Case cases[] = {
      {"cuEventDestroy_v2",
       [&] {
         auto event = std::make_shared<std::optional<CudaEvent>>(take(ctx->new_event()));
         return std::function<void()>([event] { event->reset(); });
       }},
      {"cuStreamDestroy_v2",
       [&] {
         auto stream = std::make_shared<std::shared_ptr<CudaStream>>(take(ctx->new_stream()));
         return std::function<void()>([stream] { stream->reset(); });
       }},
      {"cuModuleUnload", module_drop},
      {"cuMemFreeAsync",
       [&] {
         auto buffer = std::make_shared<std::optional<safe::CudaSlice<float>>>(
             take(ctx->default_stream()->alloc<float>(4)));
         return std::function<void()>([buffer] { buffer->reset(); });
       }},
      {"cuDevicePrimaryCtxRelease_v2",
       [&] {
         auto other = std::make_shared<std::shared_ptr<CudaContext>>(take(CudaContext::create(1)));
         // Pending errors belong to one context. The error the loop stores in ctx would not reach
         // this one, so the drop stores its own first.
         return std::function<void()>([other] {
           (*other)->store_pending_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
           other->reset();
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    auto drop = c.make();
    CallDelta released(c.release);
    // Stored only after the object is made, since creation through ctx, such as new_event, would
    // report the error and clear it.
    ctx->store_pending_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
    drop();
    EXPECT_EQ(released(), 1u);
    EXPECT_EQ(status_of(ctx->check_err()), CUDA_ERROR_LAUNCH_FAILED);
    // The check above took the error, so the next case starts with none pending.
    EXPECT_TRUE(ctx->check_err().ok());
  }
}

TEST_F(SafeContextTest, DestructorFailuresBecomeThePendingError) {
  auto event = take(ctx->new_event());
  // The faulted destroy leaves the driver's event alive, and the wrapper that held the handle is
  // gone by then, so the handle is kept here to free it.
  const CUevent handle = event.event_handle();
  Emu::faults("cuEventDestroy_v2@1=400");
  { CudaEvent dropped = std::move(event); }
  // A destructor cannot return a status, so the injected 400 (CUDA_ERROR_INVALID_HANDLE) is stored
  // in the context and surfaces here.
  EXPECT_EQ(status_of(ctx->check_err()), CUDA_ERROR_INVALID_HANDLE);
  Emu::faults("");
  EXPECT_EQ(driver::sys::cuEventDestroy_v2(handle), CUDA_SUCCESS);  // what the fault left behind
}

TEST_F(SafeContextTest, CrossContextWaitsAndRecordsFailBeforeAnyVendorCall) {
  const auto other = take(CudaContext::create(1));
  auto foreign_event = take(other->new_event());
  auto foreign_stream = other->default_stream();
  auto stream = ctx->default_stream();
  auto event = take(ctx->new_event());
  // This error is a probe: a call that looked at pending errors before comparing contexts would
  // return CUDA_ERROR_NOT_READY and use it up. It must still be there at the end.
  ctx->store_pending_error(DriverError(CUDA_ERROR_NOT_READY));
  CallDelta wait("cuStreamWaitEvent"), record("cuEventRecord"), elapsed("cuEventElapsedTime");
  EXPECT_EQ(status_of(stream->wait(foreign_event)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(status_of(event.record(*foreign_stream)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(status_of(event.elapsed_ms(foreign_event)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(status_of(stream->join(*foreign_stream)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(wait(), 0u);
  EXPECT_EQ(record(), 1u);  // the join recorded its event on the other context's stream
  EXPECT_EQ(elapsed(), 0u);
  EXPECT_EQ(status_of(ctx->check_err()), CUDA_ERROR_NOT_READY);
}

TEST_F(SafeContextTest, EventsRecordWaitAndTime) {
  auto stream = take(ctx->new_stream());
  auto start = take(stream->record_event(0u));  // timing on
  auto end = take(stream->record_event(0u));
  // An event measured against itself is the smallest span; the bounds only ask for a time that is
  // not negative.
  EXPECT_GE(take(end.elapsed_ms(end)), 0.0f);
  EXPECT_GE(take(start.elapsed_ms(end)), 0.0f);
  take(ctx->default_stream()->wait(end));
  take(stream->synchronize());
  EXPECT_TRUE(end.is_complete());
}

TEST_F(SafeContextTest, IncompleteEventIsNotCompleteAndNothingBecomesPending) {
  auto stream = ctx->default_stream();
  auto module = take(ctx->load_module(safe::Ptx::from_file(device_module_path())));
  auto writer = take(module->load_function("slow_writer"));
  auto out = take(stream->alloc<unsigned>(4));
  // The delay of 50000 microseconds, 50 ms, keeps the kernel running while the event behind it is
  // queried.
  const unsigned n = 4, first = 0, delay_us = 50000;
  take(stream->launch_builder(writer).arg(out).arg(n).arg(first).arg(delay_us).launch({}, {}, 0));
  auto event = take(stream->record_event());
  // An unfinished event is an ordinary answer, not a failure, so the query must leave no pending
  // error.
  EXPECT_FALSE(event.is_complete());
  EXPECT_TRUE(ctx->check_err().ok());
  take(event.synchronize());
  EXPECT_TRUE(event.is_complete());
}

TEST_F(SafeContextTest, ScopeGuardsRecordOrSynchroniseAndKeepFailuresPending) {
  auto stream = take(ctx->new_stream());
  auto event = take(ctx->new_event());
  {
    // Each guard acts when its braces close. The one with a null event does nothing, so two guards
    // give one record; the stream guards below follow the same rule.
    CallDelta record("cuEventRecord");
    { const auto guard = safe::SyncOnDrop::record_event(&event, *stream); }
    { const auto guard = safe::SyncOnDrop::record_event(nullptr, *stream); }
    EXPECT_EQ(record(), 1u);
  }
  {
    CallDelta sync("cuStreamSynchronize");
    { const auto guard = safe::SyncOnDrop::sync_stream(stream.get()); }
    { const auto guard = safe::SyncOnDrop::sync_stream(nullptr); }
    EXPECT_EQ(sync(), 1u);
  }
  Emu::faults("cuStreamSynchronize@1=700");
  { const auto guard = safe::SyncOnDrop::sync_stream(stream.get()); }
  // The guard's destructor has no way to return the 700 (CUDA_ERROR_ILLEGAL_ADDRESS), so it goes
  // to the context's pending error.
  EXPECT_EQ(status_of(ctx->check_err()), CUDA_ERROR_ILLEGAL_ADDRESS);
}

TEST(SafeLockTest, AWriterThatUnwindsPoisonsTheLock) {
  safe::RwLock<int> lock(1);
  { *lock.write() = 2; }
  EXPECT_EQ(*lock.read(), 2);
  EXPECT_FALSE(lock.is_poisoned());
  try {
    // The guard is destroyed while the exception unwinds, which marks the lock as poisoned: the
    // value may be half written. The earlier write ended normally and left it usable.
    auto guard = lock.write();
    *guard = 3;
    throw std::runtime_error("writer fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  EXPECT_THROW(lock.read(), zev::Panic);
  EXPECT_THROW(lock.write(), zev::Panic);
  // A reader that unwinds poisons nothing.
  safe::RwLock<int> other(0);
  try {
    auto guard = other.read();
    throw std::runtime_error("reader fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(other.is_poisoned());
}

TEST(SafeTextTest, DeviceNamesAreDecodedLeniently) {
  using safe::text::utf8_lossy;
  // Each invalid piece becomes U+FFFD, the bytes EF BF BD, and valid text passes unchanged. In the
  // surrogate case A0 may not follow ED, so none of the three bytes joins another and each gets
  // its own replacement.
  const struct {
    std::string in, out;
  } cases[] = {
      {"NVIDIA H100", "NVIDIA H100"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},              // a cut sequence is one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Decoding changes only invalid input, so equal strings mean the input was valid UTF-8.
    EXPECT_EQ(safe::text::is_utf8(c.in), c.in == c.out);
  }
  // The length 4 is given because a view built from the literal alone would stop at the NUL. A C
  // string would be cut there too, so c_string panics instead of passing on "ab".
  EXPECT_THROW(safe::text::c_string(std::string_view("ab\0c", 4)), zev::Panic);
  EXPECT_EQ(safe::text::c_string("abc"), "abc");
}

}  // namespace
}  // namespace vorlin::testing
