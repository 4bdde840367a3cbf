// Blocks whose threads cooperate: every device thread of the block is a fiber, and a scheduler on
// the host thread that runs the block switches between them at barriers and warp operations. The
// fibers never leave that host thread, so the block's shared memory (thread_local in the module)
// is one instance for all of them, and nothing here needs a lock.
//
// A kernel registered without the hint is probed: its block's thread 0 runs as a fiber alone. If
// it finishes without asking for a barrier or a warp operation, the block's other threads are
// left to the plain loop (run_kernel in streams.cpp); otherwise they start as fibers too and the
// block goes on cooperatively. Nothing runs twice either way.
//
// Context switches use Boost.Context's fcontext (a few instructions on x86-64 and AArch64; the
// C library's swapcontext also saves the signal mask with a system call, see bench/). Stacks are
// mapped once per host thread with a guard page below each and reused by later blocks.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/emulator.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEV_FIBERS_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define ZEV_FIBERS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZEV_FIBERS_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define ZEV_FIBERS_TSAN 1
#endif

#ifdef ZEV_FIBERS_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef ZEV_FIBERS_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace zev_emu {

namespace {

namespace fc = boost::context::detail;

#if defined(ZEV_FIBERS_ASAN) || defined(ZEV_FIBERS_TSAN)
constexpr size_t kStackBytes = 512 * 1024;  // sanitizers make frames larger
#else
constexpr size_t kStackBytes = 128 * 1024;
#endif

// Thrown into fibers that must not go on (another thread faulted, or the barrier they wait at
// can never complete), so that their frames unwind.
struct AbortFiber {};

size_t page_bytes() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// One execution context on the host thread: a device thread's fiber with a stack of its own, or
// the scheduler on the host thread's stack. It owns the context switch and what the sanitizers
// must be told about it, so that nothing else deals with either.
class Fiber {
 public:
  Fiber() = default;
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  ~Fiber() {
    if (base_) munmap(base_, bytes_);
  }

  // A fiber with a stack of its own; `index` staggers the stack tops (below).
  void map_stack(size_t index) {
    bytes_ = kStackBytes + page_bytes();
    // Stacks are a whole number of pages apart, so their tops would all fall into the same cache
    // sets; each starts a different number of cache lines below its end.
    const size_t color = index % 64 * 64;
    base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                 -1, 0);
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
      throw std::runtime_error("cannot map a fiber stack");
    }
    mprotect(base_, page_bytes(), PROT_NONE);
    bottom_ = static_cast<char*>(base_) + page_bytes();
    usable_ = bytes_ - color - page_bytes();
  }

  // The calling host thread's own stack, where the scheduler runs.
  void adopt_host_thread() {
#ifdef ZEV_FIBERS_ASAN
    if (!bottom_) {
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      void* bottom = nullptr;
      pthread_attr_getstack(&attr, &bottom, &usable_);
      pthread_attr_destroy(&attr);
      bottom_ = bottom;
    }
#endif
#ifdef ZEV_FIBERS_TSAN
    tsan_ = __tsan_get_current_fiber();
#endif
  }

  // Makes the fiber start at `entry` when it is next switched to.
  void reset(void (*entry)(fc::transfer_t)) {
    ctx_ = fc::make_fcontext(static_cast<char*>(bottom_) + usable_, usable_, entry);
#ifdef ZEV_FIBERS_ASAN
    fake_stack_ = nullptr;  // what an earlier block's run of this fiber left is gone
    // A fiber that finished never returned from its first frames, whose redzones the sanitizer
    // still marks: clear the top of the stack, where the new run's first frames go.
    const size_t top = std::min<size_t>(usable_, 16 * 1024);
    __asan_unpoison_memory_region(static_cast<char*>(bottom_) + usable_ - top, top);
#endif
#ifdef ZEV_FIBERS_TSAN
    if (!tsan_) tsan_ = __tsan_create_fiber(0);
#endif
  }

  // Ends what the sanitizers keep for a fiber that will not run again in this block.
  void retire() {
#ifdef ZEV_FIBERS_TSAN
    if (tsan_) __tsan_destroy_fiber(tsan_);
    tsan_ = nullptr;
#endif
  }

  // Leaves `from` (the running context) for this one; returns when something switches back to
  // `from`. A `from` that has finished never comes back.
  __attribute__((always_inline)) void switch_from(Fiber& from, bool from_finished) {
#ifdef ZEV_FIBERS_ASAN
    __sanitizer_start_switch_fiber(from_finished ? nullptr : &from.fake_stack_, bottom_, usable_);
#else
    (void)from_finished;
#endif
#ifdef ZEV_FIBERS_TSAN
    __tsan_switch_to_fiber(tsan_, 0);
#endif
    arrive(fc::jump_fcontext(ctx_, &from.ctx_));
    from.arrived();
  }

  // The first thing a new fiber does: completes the switch that started it.
  void started(fc::transfer_t from) {
    arrive(from);
    arrived();
  }

 private:
  // Every switch passes the address where the context it lands in stores the context of the one
  // that left.
  static void arrive(fc::transfer_t from) { *static_cast<fc::fcontext_t*>(from.data) = from.fctx; }

  void arrived() {
#ifdef ZEV_FIBERS_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_, nullptr, nullptr);
#endif
  }

  fc::fcontext_t ctx_ = nullptr;
  void* base_ = nullptr;  // the mapping, guard page first; none for the scheduler
  size_t bytes_ = 0;
  void* bottom_ = nullptr;
  size_t usable_ = 0;
#ifdef ZEV_FIBERS_ASAN
  void* fake_stack_ = nullptr;
#endif
#ifdef ZEV_FIBERS_TSAN
  void* tsan_ = nullptr;
#endif
};

enum class Wait : uint8_t { none, block_barrier, warp };

class Fiber;

struct Thread {
  ZevDim3 idx{};
  Fiber* fiber = nullptr;
  bool started = false;
  bool done = false;
  Wait wait = Wait::none;
  // The warp operation it takes part in, and what it gets back.
  uint8_t op = 0;
  uint8_t width = 32;
  int arg = 0;
  uint64_t value = 0;
  uint64_t result = 0;
};

// A warp operation waiting for the lanes of its mask.
struct Round {
  uint32_t mask = 0;
  uint32_t arrived = 0;
};

std::string dim_text(const ZevDim3& d) {
  return "(" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + ")";
}

class BlockRunner;
__attribute__((tls_model("initial-exec"))) thread_local BlockRunner* t_runner = nullptr;

class BlockRunner {
 public:
  BlockRunner() = default;
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  BlockOutcome run(const ZevKernelInfo& info, void* const* params, ZevDim3 grid, ZevDim3 block,
                   ZevDim3 block_idx, bool probe) {
    info_ = &info;
    params_ = params;
    const uint32_t n = block.x * block.y * block.z;
    // A probe needs thread 0's stack only; the others are mapped if the block goes on.
    if (!map_stacks(probe ? 1 : n)) {
      return BlockOutcome{BlockOutcome::fault, "cannot map a fiber stack"};
    }
    threads_.assign(n, Thread{});
    size_ = n;
    ZevDim3 idx{0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
      threads_[i].idx = idx;
      if (++idx.x == block.x) {
        idx.x = 0;
        if (++idx.y == block.y) {
          idx.y = 0;
          ++idx.z;
        }
      }
    }
    warps_.assign((n + 31) / 32, {});
    live_.assign((n + 31) / 32, 0);
    for (uint32_t w = 0; w < live_.size(); ++w) live_[w] = lanes_of(w);
    queue_.clear();
    queue_.reserve(n);
    barrier_waiters_.reserve(n);
    head_ = 0;
    push(0);
    probing_ = probe;
    asked_ = false;
    if (!probe) {
      for (uint32_t i = 1; i < n; ++i) push(i);
    }
    barrier_waiters_.clear();
    barrier_predicates_ = 0;
    exited_ = 0;
    aborting_ = false;
    outcome_ = BlockOutcome{};
    state_ = &launch_state();
    state_->grid_dim = grid;
    state_->block_dim = block;
    state_->block_idx = block_idx;
    scheduler_.adopt_host_thread();
    BlockRunner* outer = t_runner;
    t_runner = this;
    for (;;) {
      while (runnable() && !aborting_) resume(pop());
      if (!probing_ || aborting_) break;
      probing_ = false;
      if (!asked_) {
        outcome_.plain = true;  // thread 0 never waited: the rest run in the plain loop
        break;
      }
      if (!map_stacks(n)) {
        outcome_.kind = BlockOutcome::fault;
        outcome_.what = "cannot map a fiber stack";
        aborting_ = true;
        break;
      }
      for (uint32_t i = 1; i < n; ++i) push(i);
    }
    if (!aborting_ && !outcome_.plain && exited_ < n) {
      uint32_t at_barrier = 0, in_warp = 0;
      for (const Thread& t : threads_) {
        at_barrier += t.wait == Wait::block_barrier ? 1 : 0;
        in_warp += t.wait == Wait::warp ? 1 : 0;
      }
      outcome_.kind = BlockOutcome::divergence;
      outcome_.what = std::to_string(n - exited_) + " of " + std::to_string(n) +
                      " threads wait forever (" + std::to_string(at_barrier) +
                      " at __syncthreads, " + std::to_string(in_warp) + " at a warp operation), " +
                      std::to_string(exited_) + " have exited";
    }
    // Unwind every fiber that is still inside the kernel.
    aborting_ = true;
    for (uint32_t i = 0; i < n; ++i) {
      if (threads_[i].started && !threads_[i].done) resume(i);
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (threads_[i].started) fibers_[i]->retire();
    }
    t_runner = outer;
    return outcome_;
  }

  int barrier(int form, int predicate) {
    asked_ = true;
    Thread& self = threads_[current_];
    barrier_predicates_ += predicate != 0 ? 1 : 0;
    if (barrier_waiters_.size() + 1 + exited_ == size_) return release_barrier(form);
    barrier_form_ = form;
    barrier_waiters_.push_back(current_);
    self.wait = Wait::block_barrier;
    yield();
    self.wait = Wait::none;
    return barrier_result_;
  }

  uint64_t warp(int op, uint32_t mask, uint64_t value, int arg, int width) {
    asked_ = true;
    Thread& self = threads_[current_];
    const uint32_t lane = current_ % 32;
    const uint32_t warp_index = current_ / 32;
    const uint32_t effective = (mask & live_[warp_index]) | (1u << lane);
    self.op = static_cast<uint8_t>(op);
    self.arg = arg;
    self.width =
        static_cast<uint8_t>((width > 0 && width <= 32 && (width & (width - 1)) == 0) ? width : 32);
    self.value = value;
    std::vector<Round>& rounds = warps_[warp_index];
    size_t r = 0;
    while (r < rounds.size() && rounds[r].mask != effective) ++r;
    if (r == rounds.size()) rounds.push_back(Round{effective, 0});
    rounds[r].arrived |= 1u << lane;
    if (rounds[r].arrived == effective) {
      rounds.erase(rounds.begin() + static_cast<std::ptrdiff_t>(r));
      complete(warp_index, effective);
      return self.result;
    }
    self.wait = Wait::warp;
    yield();
    return self.result;
  }

  uint32_t active_mask() {
    asked_ = true;
    return live_[current_ / 32];
  }

 private:
  uint32_t lanes_of(uint32_t warp_index) const {
    const size_t n = threads_.size() - size_t{warp_index} * 32;
    return n >= 32 ? 0xffffffffu : (1u << n) - 1;
  }

  // Fibers with stacks of their own for the first `n` threads; false when the system has no
  // memory for them.
  bool map_stacks(uint32_t n) {
    try {
      while (fibers_.size() < n) {
        auto fiber = std::make_unique<Fiber>();
        fiber->map_stack(fibers_.size());
        fibers_.push_back(std::move(fiber));
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool runnable() const { return head_ < queue_.size(); }
  void push(uint32_t id) {
    if (head_ == queue_.size()) {  // empty: start again at the front
      queue_.clear();
      head_ = 0;
    }
    queue_.push_back(id);
  }
  uint32_t pop() { return queue_[head_++]; }

  // Every thread that has not exited is at the barrier: each gets the form's result and goes on.
  int release_barrier(int form) {
    const uint32_t count = barrier_predicates_;
    const auto arrived = static_cast<uint32_t>(barrier_waiters_.size()) + (current_ < kNone);
    int result = 0;
    switch (form) {
      case ZEV_BARRIER_COUNT: result = static_cast<int>(count); break;
      case ZEV_BARRIER_AND: result = count == arrived ? 1 : 0; break;
      case ZEV_BARRIER_OR: result = count > 0 ? 1 : 0; break;
      default: break;
    }
    barrier_result_ = result;
    barrier_predicates_ = 0;
    // Every thread that has not exited was waiting here, so none was runnable: the waiters, in
    // the order they arrived, become the queue.
    std::swap(queue_, barrier_waiters_);
    head_ = 0;
    barrier_waiters_.clear();
    return result;
  }

  // Lane `lane` of warp `warp_index` has exited: rounds that waited only for it complete.
  void lane_exited(uint32_t warp_index, uint32_t lane) {
    live_[warp_index] &= ~(1u << lane);
    std::vector<Round>& rounds = warps_[warp_index];
    for (size_t r = 0; r < rounds.size();) {
      rounds[r].mask &= ~(1u << lane);
      if (rounds[r].mask != 0 && rounds[r].arrived == rounds[r].mask) {
        const uint32_t mask = rounds[r].mask;
        rounds.erase(rounds.begin() + static_cast<std::ptrdiff_t>(r));
        complete(warp_index, mask);
      } else {
        ++r;
      }
    }
  }

  // Every lane of `mask` has arrived: each gets its result and goes on.
  void complete(uint32_t warp_index, uint32_t mask) {
    Thread* lanes = &threads_[size_t{warp_index} * 32];
    const uint32_t live = live_[warp_index];
    uint32_t ballot = 0;
    for (uint32_t lane = 0; lane < 32; ++lane) {
      if ((mask >> lane & 1u) && lanes[lane].value != 0) ballot |= 1u << lane;
    }
    for (uint32_t lane = 0; lane < 32; ++lane) {
      if (!(mask >> lane & 1u)) continue;
      Thread& t = lanes[lane];
      t.result = t.op == ZEV_WARP_BALLOT ? ballot
                 : t.op == ZEV_WARP_SYNC ? 0
                 : t.op >= ZEV_WARP_REDUCE_ADD
                     ? reduce(t.op, t.arg != 0, lanes, mask)
                     : lanes[source_lane(t, lane, live)].value;
      if (size_t{warp_index} * 32 + lane != current_) {
        t.wait = Wait::none;
        push(warp_index * 32 + lane);
      }
    }
  }

  // The lane whose value a shuffle gives `lane` (its own when the source does not take part).
  static uint32_t source_lane(const Thread& t, uint32_t lane, uint32_t live) {
    const uint32_t w = t.width;
    const uint32_t base = lane & ~(w - 1);
    const auto arg = static_cast<uint32_t>(t.arg);
    uint32_t src = lane;
    switch (t.op) {
      case ZEV_WARP_SHFL: src = base + (arg & (w - 1)); break;
      case ZEV_WARP_SHFL_UP: src = lane - base >= arg ? lane - arg : lane; break;
      case ZEV_WARP_SHFL_DOWN: src = lane - base + uint64_t{arg} < w ? lane + arg : lane; break;
      case ZEV_WARP_SHFL_XOR: {
        const uint32_t other = lane ^ arg;
        src = other < base + w && other < 32 ? other : lane;
        break;
      }
      default: break;
    }
    return live >> src & 1u ? src : lane;
  }

  static uint64_t reduce(int op, bool is_signed, const Thread* lanes, uint32_t mask) {
    bool first = true;
    uint32_t acc = 0;
    for (uint32_t lane = 0; lane < 32; ++lane) {
      if (!(mask >> lane & 1u)) continue;
      const auto v = static_cast<uint32_t>(lanes[lane].value);
      if (first) {
        acc = v;
        first = false;
        continue;
      }
      switch (op) {
        case ZEV_WARP_REDUCE_ADD: acc += v; break;
        case ZEV_WARP_REDUCE_MIN:
          acc = is_signed ? static_cast<uint32_t>(std::min(static_cast<int32_t>(acc),
                                                           static_cast<int32_t>(v)))
                          : std::min(acc, v);
          break;
        case ZEV_WARP_REDUCE_MAX:
          acc = is_signed ? static_cast<uint32_t>(std::max(static_cast<int32_t>(acc),
                                                           static_cast<int32_t>(v)))
                          : std::max(acc, v);
          break;
        case ZEV_WARP_REDUCE_AND: acc &= v; break;
        case ZEV_WARP_REDUCE_OR: acc |= v; break;
        case ZEV_WARP_REDUCE_XOR: acc ^= v; break;
        default: break;
      }
    }
    return acc;
  }

  static void entry(fc::transfer_t from) {
    BlockRunner* self = t_runner;
    self->threads_[self->current_].fiber->started(from);
    const uint32_t id = self->current_;
    try {
      if (!self->aborting_) self->info_->run_thread(self->params_);
    } catch (const AbortFiber&) {
    } catch (const std::exception& e) {
      self->fault(id, e.what());
    } catch (...) {
      self->fault(id, "an exception");
    }
    self->exited(id);
    self->switch_out(true);
  }

  void exited(uint32_t id) {
    Thread& t = threads_[id];
    t.done = true;
    t.wait = Wait::none;
    ++exited_;
    if (aborting_) return;
    // Threads that have exited no longer hold up a barrier or their warp's operations.
    if (!barrier_waiters_.empty() && barrier_waiters_.size() + exited_ == size_) {
      const uint32_t running = current_;
      current_ = kNone;
      release_barrier(barrier_form_);
      current_ = running;
    }
    lane_exited(id / 32, id % 32);
  }

  void fault(uint32_t id, const std::string& what) {
    if (outcome_.kind == BlockOutcome::ok) {
      outcome_.kind = BlockOutcome::fault;
      outcome_.what = "thread " + dim_text(threads_[id].idx) + ": " + what;
    }
    aborting_ = true;
  }

  // Makes thread `id` the running one (its fiber started on first use).
  __attribute__((always_inline)) void prepare(uint32_t id) {
    Thread& t = threads_[id];
    current_ = id;
    state_->thread_idx = t.idx;
    if (!t.started) {
      t.started = true;
      t.fiber = fibers_[id].get();
      t.fiber->reset(&BlockRunner::entry);
    }
  }

  // Scheduler side: runs thread `id`; returns when no thread is left to run.
  void resume(uint32_t id) {
    if (threads_[id].done) return;
    prepare(id);
    threads_[id].fiber->switch_from(scheduler_, false);
  }

  // Fiber side: lets the next runnable thread run; on return, unwinds if the block is being
  // aborted.
  __attribute__((always_inline)) void yield() {
    switch_out(false);
    if (aborting_) throw AbortFiber{};
  }

  // Switches straight to the next runnable thread, or back to the scheduler when there is none
  // (or the block is being aborted, which the scheduler does thread by thread).
  __attribute__((always_inline)) void switch_out(bool finished) {
    Fiber& self = *threads_[current_].fiber;
    if (!aborting_ && runnable()) {
      const uint32_t id = pop();
      prepare(id);
      threads_[id].fiber->switch_from(self, finished);
      return;
    }
    scheduler_.switch_from(self, finished);
  }

  static constexpr uint32_t kNone = ~0u;

  const ZevKernelInfo* info_ = nullptr;
  void* const* params_ = nullptr;
  std::vector<std::unique_ptr<Fiber>> fibers_;  // kept for later blocks
  Fiber scheduler_;
  std::vector<Thread> threads_;
  std::vector<std::vector<Round>> warps_;
  std::vector<uint32_t> live_;   // per warp: lanes that have not exited
  std::vector<uint32_t> queue_;  // threads that may run, in the order they became runnable,
  size_t head_ = 0;              // from queue_[head_] on
  std::vector<uint32_t> barrier_waiters_;
  uint32_t barrier_predicates_ = 0;
  int barrier_form_ = ZEV_BARRIER_PLAIN;
  int barrier_result_ = 0;    // what the last completed barrier answered
  uint32_t exited_ = 0;
  bool probing_ = false;  // only thread 0 has been let run
  bool asked_ = false;    // a thread asked for a barrier, a warp operation or the active mask
  bool aborting_ = false;
  BlockOutcome outcome_;
  uint32_t current_ = 0;
  size_t size_ = 0;  // threads of the block
  ZevThreadState* state_ = nullptr;  // the host thread's launch state
};

// Host threads keep their runner (and its stacks) for later blocks, until the thread ends.
BlockRunner& runner() {
  __attribute__((tls_model("initial-exec"))) static thread_local std::unique_ptr<BlockRunner> r;
  if (!r) r = std::make_unique<BlockRunner>();
  return *r;
}

// A barrier reached by a thread that does not run as a fiber: fine for a block of one thread,
// a fault of the launch otherwise.
void lone_thread() {
  const ZevThreadState& state = launch_state();
  const ZevDim3& b = state.block_dim;
  if (uint64_t{b.x} * b.y * b.z == 1) return;
  throw PlainLoopBarrier("thread " + dim_text(state.thread_idx) +
                         " reached a barrier or warp operation, but thread 0 of a block of this "
                         "kernel finished without one, so its threads run one after another: "
                         "register it with ZEV_COOPERATIVE_KERNEL");
}

int service_barrier(int form, int predicate) {
  if (t_runner) return t_runner->barrier(form, predicate);
  lone_thread();
  return form == ZEV_BARRIER_PLAIN ? 0 : predicate != 0 ? 1 : 0;
}

uint64_t service_warp(int op, uint32_t mask, uint64_t value, int arg, int width) {
  if (t_runner) return t_runner->warp(op, mask, value, arg, width);
  lone_thread();
  if (op == ZEV_WARP_BALLOT) return (mask & 1u) && value != 0 ? 1u : 0u;
  if (op >= ZEV_WARP_REDUCE_ADD) return static_cast<uint32_t>(value);
  return op == ZEV_WARP_SYNC ? 0 : value;
}

uint32_t service_active_mask() {
  if (t_runner) return t_runner->active_mask();
  lone_thread();
  return 1u;
}

const ZevBlockServices kServices = {service_barrier, service_warp, service_active_mask};

}  // namespace

const ZevBlockServices* block_services() { return &kServices; }

BlockOutcome run_cooperative_block(const ZevKernelInfo& info, void* const* params, ZevDim3 grid,
                                   ZevDim3 block, ZevDim3 block_idx, bool probe) {
  return runner().run(info, params, grid, block, block_idx, probe);
}

}  // namespace zev_emu
