// Load: many threads on one context in multi-stream mode, each with streams, buffers and launches
// of its own (and metered launches on the context's fuel-check stream), built to run under the
// thread sanitizer. While they run, the device memory and stream counters must be exact at every
// meeting point of the threads; afterwards everything is given back (the fixture checks).
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "safe_support.hpp"

namespace vorlin::testing {
namespace {

using SafeLoadTest = DeviceTest;

TEST_F(SafeLoadTest, ThreadsWithTheirOwnStreamsKeepTheCountersExact) {
  constexpr unsigned kThreads = 8;
  constexpr unsigned kRounds = 12;
  ctx->enable_memory_tracking(0);
  auto module = take(ctx->load_module(safe::Ptx::from_file(device_module_path())));
  const safe::CudaFunction add = take(module->load_function("add_float"));
  const std::uint64_t memory_before = RTSigFuel::device_memory_used();

  // At each meeting point every thread holds the buffers of its round, with these many elements:
  // thread t, round r holds (t + 1) * 64 + r floats in each of two buffers.
  const auto held_bytes = [&](unsigned round) {
    std::uint64_t total = 0;
    for (unsigned t = 0; t < kThreads; ++t) total += 2 * ((t + 1) * 64 + round) * sizeof(float);
    return total;
  };
  std::vector<std::uint64_t> seen_memory(kRounds), seen_streams(kRounds);
  std::barrier meet(kThreads + 1);
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (unsigned t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto fail = [&] { ++failures[t]; };
      auto created = ctx->new_stream();
      if (!created) {
        fail();
        meet.arrive_and_drop();  // the others go on without this thread
        return;
      }
      auto stream = std::move(created).value();
      auto forked = stream->fork();
      if (!forked) fail();
      auto metered = ctx->fuel_check_stream();
      for (unsigned r = 0; r < kRounds; ++r) {
        const unsigned n = (t + 1) * 64 + r;
        const float value = static_cast<float>(t + r);
        {
          std::vector<float> host(n, 1.0f);
          auto a = stream->memcpy_stod<float>(host);
          auto b = (forked ? *forked.value() : *stream).alloc_zeros<float>(n);
          if (!a || !b) fail();
          meet.arrive_and_wait();  // every thread holds its two buffers
          meet.arrive_and_wait();  // the counters have been read
          if (a && b) {
            // a += value on the thread's stream; b += 1 on the metered stream, which waits for
            // b's fill on the forked stream through b's events.
            if (!stream->launch_builder(add).arg(a.value()).arg(n).arg(value).launch(
                    {4, 1, 1}, {64, 1, 1}, 0)) {
              fail();
            }
            const float one = 1.0f;
            if (!metered->launch_builder(add).arg(b.value()).arg(n).arg(one).launch(
                    {2, 1, 1}, {64, 1, 1}, 0)) {
              fail();
            }
            const auto out_a = stream->memcpy_dtov(a.value());
            const auto out_b = stream->memcpy_dtov(b.value());
            if (!out_a || out_a.value() != std::vector<float>(n, 1.0f + value)) fail();
            if (!out_b || out_b.value() != std::vector<float>(n, 1.0f)) fail();
          }
        }
      }
    });
  }
  for (unsigned r = 0; r < kRounds; ++r) {
    meet.arrive_and_wait();
    seen_memory[r] = ctx->device_memory_used();
    seen_streams[r] = ctx->stream_count();
    meet.arrive_and_wait();
  }
  for (auto& thread : threads) thread.join();

  for (unsigned t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  for (unsigned r = 0; r < kRounds; ++r) {
    EXPECT_EQ(seen_memory[r], held_bytes(r)) << "round " << r;
    EXPECT_EQ(seen_streams[r], 2u * kThreads) << "round " << r;
  }
  EXPECT_EQ(ctx->stream_count(), 0u);
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  EXPECT_EQ(ctx->device_memory_used(), 0u);
  EXPECT_EQ(RTSigFuel::device_memory_used(), memory_before);
  EXPECT_TRUE(ctx->check_err().ok());
}

}  // namespace
}  // namespace vorlin::testing
