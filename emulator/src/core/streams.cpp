// Streams as in-order queues, each run by its own worker thread; the legacy default stream's
// implicit ordering; device memory; and the pool of host threads that runs kernel blocks.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/emulator.hpp"

namespace zev_emu {

namespace {

bool ready(const Op& op) {
  for (const StreamPos& p : op.after_streams) {
    if (p.stream->completed < p.count) return false;
  }
  for (const auto& mark : op.after_marks) {
    if (!mark->reached) return false;
  }
  return true;
}

void worker(State* s, std::shared_ptr<Stream> stream) {
  std::unique_lock lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] {
      return (!stream->queue.empty() && ready(stream->queue.front())) ||
             (stream->closing && stream->queue.empty());
    });
    if (stream->queue.empty()) break;
    Op op = std::move(stream->queue.front());
    stream->queue.pop_front();
    op.after_streams.clear();
    op.after_marks.clear();
    if (op.work) {
      lock.unlock();
      op.work();
      op.work = nullptr;  // drops what the work held (a module, parameter copies) outside the lock
      lock.lock();
    }
    if (op.finish) op.finish();
    op.finish = nullptr;
    ++stream->completed;
    s->cv.notify_all();
  }
  // A destroyed stream's worker leaves once everything queued before the destruction has run.
  auto& list = stream->ctx->streams;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == stream) {
      list.erase(it);
      break;
    }
  }
  s->cv.notify_all();
}

void start_worker(State& s, const std::shared_ptr<Stream>& stream) {
  std::thread(worker, &s, stream).detach();
}

}  // namespace

CUresult resolve_stream(State& s, CUstream handle, std::shared_ptr<Stream>& out) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  if (value <= 2) {  // 0, CU_STREAM_LEGACY, CU_STREAM_PER_THREAD
    CUresult status = CUDA_SUCCESS;
    Context* ctx = active_context(s, &status);
    if (!ctx) return status;
    out = null_stream(s, *ctx);
    return CUDA_SUCCESS;
  }
  auto it = s.streams.find(value);
  if (it == s.streams.end()) {
    note_stale_handle(s, value);
    return CUDA_ERROR_INVALID_HANDLE;
  }
  out = it->second;
  return CUDA_SUCCESS;
}

std::shared_ptr<Stream> null_stream(State& s, Context& ctx) {
  if (!ctx.null_stream) {
    auto stream = std::make_shared<Stream>();
    stream->ctx = &ctx;
    stream->is_null = true;
    ctx.null_stream = stream;
    start_worker(s, stream);
  }
  return ctx.null_stream;
}

std::shared_ptr<Stream> create_stream(State& s, Context& ctx, unsigned flags) {
  auto stream = std::make_shared<Stream>();
  stream->handle = reinterpret_cast<CUstream>(new_handle(s, Kind::stream));
  stream->ctx = &ctx;
  stream->flags = flags;
  stream->blocking = (flags & 1u) == 0;  // CU_STREAM_NON_BLOCKING
  ctx.streams.push_back(stream);
  s.streams[reinterpret_cast<uintptr_t>(stream->handle)] = stream;
  start_worker(s, stream);
  return stream;
}

void destroy_stream(State& s, const std::shared_ptr<Stream>& stream) {
  s.streams.erase(reinterpret_cast<uintptr_t>(stream->handle));
  stream->closing = true;
  s.cv.notify_all();
}

uint64_t enqueue(State& s, const std::shared_ptr<Stream>& stream, Op op) {
  Context& ctx = *stream->ctx;
  // The legacy default stream waits for all work queued before on the context's blocking
  // streams, and work on a blocking stream waits for work queued before on the default stream.
  if (stream->is_null) {
    for (const auto& other : ctx.streams) {
      if (other->blocking && other->completed < other->enqueued) {
        op.after_streams.push_back({other, other->enqueued});
      }
    }
  } else if (stream->blocking && ctx.null_stream &&
             ctx.null_stream->completed < ctx.null_stream->enqueued) {
    op.after_streams.push_back({ctx.null_stream, ctx.null_stream->enqueued});
  }
  stream->queue.push_back(std::move(op));
  s.cv.notify_all();
  return ++stream->enqueued;
}

void wait_for(State& s, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Stream>& stream,
              uint64_t position) {
  s.cv.wait(lock, [&] { return stream->completed >= position; });
}

void synchronize_stream(State& s, std::unique_lock<std::mutex>& lock,
                        const std::shared_ptr<Stream>& stream) {
  // On the default stream an empty item carries the implicit waits; elsewhere the queue's end.
  const uint64_t position = stream->is_null ? enqueue(s, stream, Op{}) : stream->enqueued;
  wait_for(s, lock, stream, position);
}

void synchronize_context(State& s, std::unique_lock<std::mutex>& lock, Context& ctx) {
  std::vector<StreamPos> targets;
  if (ctx.null_stream) targets.push_back({ctx.null_stream, ctx.null_stream->enqueued});
  for (const auto& stream : ctx.streams) targets.push_back({stream, stream->enqueued});
  s.cv.wait(lock, [&] {
    for (const StreamPos& p : targets) {
      if (p.stream->completed < p.count) return false;
    }
    return true;
  });
}

// ----- memory -----

namespace {

// Fresh device memory is not zero on a GPU; a fill pattern makes reliance on zeros visible.
constexpr unsigned char kFreshFill = 0xA5;
constexpr size_t kAlignment = 256;

std::string hex(uintptr_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%" PRIxPTR, value);
  return text;
}

}  // namespace

CUresult allocate(State& s, Context& ctx, size_t bytes, bool pool, const char* entry,
                  CUdeviceptr* out) {
  Device& device = *s.devices[static_cast<size_t>(ctx.device)];
  if (bytes > s.capacity || device.used > s.capacity - bytes) return CUDA_ERROR_OUT_OF_MEMORY;
  const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  void* memory = std::aligned_alloc(kAlignment, rounded);
  if (!memory) return CUDA_ERROR_OUT_OF_MEMORY;
  std::memset(memory, kFreshFill, rounded);
  const auto address = reinterpret_cast<uintptr_t>(memory);
  // Memory a reset took away may come back at the same addresses.
  s.reclaimed_memory.erase(s.reclaimed_memory.lower_bound(address),
                           s.reclaimed_memory.lower_bound(address + rounded));
  if (auto before = s.reclaimed_memory.lower_bound(address); before != s.reclaimed_memory.begin()) {
    --before;
    if (before->first + before->second > address) s.reclaimed_memory.erase(before);
  }
  Allocation& a = s.allocations[address];
  a.size = bytes;
  a.device = ctx.device;
  a.ctx = &ctx;
  a.pool = pool;
  a.entry = entry;
  s.released.erase(address);
  device.used += bytes;
  s.live_bytes += bytes;
  s.peak_bytes = std::max(s.peak_bytes, s.live_bytes);
  *out = address;
  return CUDA_SUCCESS;
}

bool check_range(State& s, CUdeviceptr ptr, size_t bytes) {
  const auto address = static_cast<uintptr_t>(ptr);
  const auto within = [&](uintptr_t base, size_t size) {
    return address >= base && bytes <= size && address - base <= size - bytes;
  };
  auto it = s.allocations.upper_bound(address);
  if (it != s.allocations.begin()) {
    --it;
    if (!it->second.free_queued && within(it->first, it->second.size)) return true;
  }
  auto g = s.globals.upper_bound(address);
  if (g != s.globals.begin()) {
    --g;
    if (within(g->first, g->second)) return true;
  }
  note_stale_memory(s, address);
  return false;
}

CUresult check_free(State& s, CUdeviceptr ptr, const char* entry) {
  const auto address = static_cast<uintptr_t>(ptr);
  auto it = s.allocations.find(address);
  if (it != s.allocations.end() && !it->second.free_queued) return CUDA_SUCCESS;
  if (it == s.allocations.end() && s.reclaimed_memory.count(address)) {
    note_stale_memory(s, address);
    return CUDA_ERROR_INVALID_VALUE;
  }
  if (it != s.allocations.end() || s.released.count(address)) {
    ++s.double_frees;
    s.free_errors.push_back(std::string("double free of ") + hex(address) + " by " + entry);
  } else {
    ++s.invalid_frees;
    s.free_errors.push_back(std::string("invalid free of ") + hex(address) + " by " + entry);
  }
  return CUDA_ERROR_INVALID_VALUE;
}

void release(State& s, CUdeviceptr ptr) {
  const auto address = static_cast<uintptr_t>(ptr);
  auto it = s.allocations.find(address);
  if (it == s.allocations.end()) return;
  s.devices[static_cast<size_t>(it->second.device)]->used -= it->second.size;
  s.live_bytes -= it->second.size;
  s.allocations.erase(it);
  s.released.insert(address);
  std::free(reinterpret_cast<void*>(address));
}

// ----- kernel blocks on a pool of host threads -----

namespace {

struct Job {
  const ZevKernelInfo* info;
  std::atomic<KernelMode>* mode;
  void* const* params;
  ZevDim3 grid, block;
  uint64_t total;         // work items: blocks times parts
  uint64_t chunk;         // work items claimed at once
  uint64_t parts = 1;     // parts of each block
  uint32_t part_threads;  // threads of each part (the last may have fewer)
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable cv;
  BlockOutcome outcome;  // the first failure, under mu

  void fail(BlockOutcome o, const ZevDim3& idx) {
    o.what = "block (" + std::to_string(idx.x) + ", " + std::to_string(idx.y) + ", " +
             std::to_string(idx.z) + "), " + o.what;
    std::lock_guard lock(mu);
    if (!failed.exchange(true)) outcome = std::move(o);
  }

  // Threads `first` .. `first + count - 1` of block `idx` in the plain loop.
  void run_plain(const ZevDim3& idx, uint32_t first, uint32_t count) {
    try {
      info->run_block(params, grid, block, idx, first, count);
    } catch (const PlainLoopBarrier& e) {
      // The kernel waits after all: later launches run its blocks as fibers.
      mode->store(KernelMode::cooperative, std::memory_order_relaxed);
      fail(BlockOutcome{BlockOutcome::fault, e.what()}, idx);
    } catch (const std::exception& e) {
      fail(BlockOutcome{BlockOutcome::fault, thread_text() + e.what()}, idx);
    } catch (...) {
      fail(BlockOutcome{BlockOutcome::fault, thread_text() + "an exception"}, idx);
    }
  }

  static std::string thread_text() {
    const ZevDim3& t = launch_state().thread_idx;
    return "thread (" + std::to_string(t.x) + ", " + std::to_string(t.y) + ", " +
           std::to_string(t.z) + "): ";
  }

  // Work item `item`: a whole block, or one part of a block of a plain kernel.
  void run_one(uint64_t item) {
    const uint64_t b = item / parts;
    const ZevDim3 idx{static_cast<uint32_t>(b % grid.x), static_cast<uint32_t>(b / grid.x % grid.y),
                      static_cast<uint32_t>(b / (uint64_t{grid.x} * grid.y))};
    const uint32_t threads = block.x * block.y * block.z;
    const KernelMode m = mode->load(std::memory_order_relaxed);
    if (parts == 1 && threads > 1 && m != KernelMode::plain) {
      BlockOutcome o;
      try {
        o = run_cooperative_block(*info, params, grid, block, idx, m == KernelMode::unknown);
      } catch (const std::exception& e) {  // no memory for the fibers' stacks
        o = BlockOutcome{BlockOutcome::fault, e.what()};
      }
      if (o.plain) {
        KernelMode expected = KernelMode::unknown;
        mode->compare_exchange_strong(expected, KernelMode::plain, std::memory_order_relaxed);
        run_plain(idx, 1, threads - 1);
        return;
      }
      if (m == KernelMode::unknown && (o.kind == BlockOutcome::ok || o.kind == BlockOutcome::divergence)) {
        mode->store(KernelMode::cooperative, std::memory_order_relaxed);
      }
      if (o.kind != BlockOutcome::ok) fail(std::move(o), idx);
      return;
    }
    const uint32_t first = static_cast<uint32_t>(item % parts) * part_threads;
    run_plain(idx, first, std::min(part_threads, threads - first));
  }

  // Runs chunks of blocks until none is left to claim. Claiming several blocks at once keeps
  // the shared counter from being the bottleneck when blocks are small.
  void drain() {
    uint64_t finished = 0;
    for (uint64_t first = next.fetch_add(chunk, std::memory_order_relaxed); first < total;
         first = next.fetch_add(chunk, std::memory_order_relaxed)) {
      const uint64_t last = std::min(total, first + chunk);
      for (uint64_t b = first; b < last; ++b) run_one(b);
      finished += last - first;
    }
    if (finished && done.fetch_add(finished) + finished == total) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

// `threads` host threads run a kernel's blocks: the stream's worker that launches it and
// `threads - 1` helpers.
class BlockPool {
 public:
  explicit BlockPool(unsigned threads) : helpers_(threads - 1) {
    for (unsigned i = 0; i < helpers_; ++i) std::thread([this] { loop(); }).detach();
  }

  void run(const std::shared_ptr<Job>& job) {
    if (helpers_ == 0 || job->total <= job->chunk) {
      job->drain();  // nothing to share
      return;
    }
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(job);
    }
    cv_.notify_all();
    job->drain();
    {
      std::unique_lock lock(job->mu);
      job->cv.wait(lock, [&] { return job->done.load() == job->total; });
    }
    std::lock_guard lock(mu_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (*it == job) {
        jobs_.erase(it);
        break;
      }
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      std::shared_ptr<Job> job = jobs_.front();
      if (job->next.load() >= job->total) {
        jobs_.pop_front();  // every block claimed: nothing left for helpers
        continue;
      }
      lock.unlock();
      job->drain();
      lock.lock();
    }
  }

  const unsigned helpers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
};

}  // namespace

BlockOutcome run_kernel(const ZevKernelInfo& info, std::atomic<KernelMode>& mode,
                        void* const* params, ZevDim3 grid, ZevDim3 block) {
  static unsigned threads = 1;
  static BlockPool* pool = [] {
    State& s = state();
    std::lock_guard lock(s.mu);
    threads = s.pool_threads;
    return new BlockPool(s.pool_threads);
  }();
  auto job = std::make_shared<Job>();
  job->info = &info;
  job->mode = &mode;
  job->params = params;
  job->grid = grid;
  job->block = block;
  const uint64_t blocks = uint64_t{grid.x} * grid.y * grid.z;
  const uint32_t block_threads = block.x * block.y * block.z;
  job->part_threads = block_threads;
  // A plain kernel of few, large blocks (the generation kernels: blocks of 1024 threads) would
  // leave host threads idle; its threads do not wait for each other, so once that is known its
  // blocks are cut into parts of 256 threads.
  constexpr uint32_t kPartThreads = 256;
  if (mode.load(std::memory_order_relaxed) == KernelMode::plain && block_threads > kPartThreads &&
      blocks < uint64_t{threads} * 8) {
    job->part_threads = kPartThreads;
    job->parts = (block_threads + kPartThreads - 1) / kPartThreads;
  }
  job->total = blocks * job->parts;
  // About eight chunks per host thread: few claims, and still room to even out uneven blocks.
  job->chunk = std::clamp<uint64_t>(job->total / (uint64_t{threads} * 8), 1, 64);
  pool->run(job);
  std::lock_guard lock(job->mu);
  return job->outcome;
}

}  // namespace zev_emu
