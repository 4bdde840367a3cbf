// Blocks whose threads cooperate: every device thread of the block is a fiber, and the fibers of
// a block take turns on the host thread that runs it, switching at barriers and warp operations.
// The fibers never leave that host thread, so the block's shared memory (thread_local in the
// module) is one instance for all of them, and nothing here needs a lock.
//
// A kernel registered without the hint is probed: its block's thread 0 runs as a fiber alone. If
// it finishes without asking for a barrier or a warp operation, the block's other threads are
// left to the plain loop (run_kernel in streams.cpp); otherwise they start as fibers too and the
// block goes on cooperatively. Nothing runs twice either way.
//
// A thread that waits switches straight to the next runnable one (the scheduler on the host
// thread's own stack is entered only when none is left); the last to arrive at a barrier
// releases it and goes on without a switch. What a wait needs (the running thread, the runnable
// ones, the barrier's waiters) is kept in one static thread-local record, so a __syncthreads is a
// handful of loads and stores and the context switch of fiber_switch.cpp. Stacks are mapped once
// per host thread with a guard page below each and reused by later blocks.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/emulator.hpp"
#include "core/fiber_switch.hpp"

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

// A fiber's stack: mapped once, with a guard page below it, and reused by later blocks.
class Stack {
 public:
  explicit Stack(size_t index) {
    bytes_ = kStackBytes + page_bytes();
    base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                 -1, 0);
    if (base_ == MAP_FAILED) throw std::runtime_error("cannot map a fiber stack");
    mprotect(base_, page_bytes(), PROT_NONE);
    bottom_ = static_cast<char*>(base_) + page_bytes();
    // Stacks are a whole number of pages apart, so their tops would all fall into the same cache
    // sets; each starts a different number of cache lines below its end.
    usable_ = kStackBytes - index % 64 * 64;
    top_ = static_cast<char*>(bottom_) + usable_;
  }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  ~Stack() { munmap(base_, bytes_); }

  void* bottom() const { return bottom_; }
  size_t usable() const { return usable_; }
  void* top() const { return top_; }

 private:
  void* base_;
  size_t bytes_;
  void* bottom_;
  size_t usable_;
  void* top_;
};

// One execution context on the host thread: a device thread's fiber on a stack of its own, or
// the scheduler on the host thread's stack. It owns the context switch and what the sanitizers
// must be told about it, so that nothing else deals with either; without sanitizers a switch is
// the bare call into fiber_switch.cpp, which the callers can make their last.
class Fiber {
 public:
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

  // Makes the fiber start `entry(arg)` on `stack` when it is next switched to.
  void reset(const Stack& stack, void (*entry)(void*), void* arg) {
    prepare_fiber(ctx_, stack.top(), entry, arg);
#ifdef ZEV_FIBERS_ASAN
    bottom_ = stack.bottom();
    usable_ = stack.usable();
    fake_stack_ = nullptr;  // what an earlier block's run on this stack left is gone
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

  // Leaves `from` (the running context) for `to`; returns when something switches back to
  // `from`. A `from` that has finished never comes back.
  __attribute__((always_inline)) static void switch_to(Fiber& from, Fiber& to,
                                                       bool from_finished = false) {
    (void)from_finished;
#if defined(ZEV_FIBERS_ASAN) || defined(ZEV_FIBERS_TSAN)
    to.entering(from, from_finished);
    zev_fiber_switch(&from.ctx_, &to.ctx_);
    from.arrived();
#else
    zev_fiber_switch(&from.ctx_, &to.ctx_);
#endif
  }

  // Leaves `from`, which has finished and never runs again, for `to`.
  [[noreturn]] __attribute__((always_inline)) static void leave(Fiber& from, Fiber& to) {
#if defined(ZEV_FIBERS_ASAN) || defined(ZEV_FIBERS_TSAN)
    to.entering(from, true);
#endif
    zev_fiber_leave(&from.ctx_, &to.ctx_);
  }

  // Leaves `from` for `to`, which unwinds from where it left off.
  static void unwind(Fiber& from, Fiber& to) {
    to.entering(from, false);
    zev_fiber_switch_unwinding(&from.ctx_, &to.ctx_);
    from.arrived();
  }

  // The first thing a fiber does when it is entered afresh (started, or made to unwind).
  void arrived() {
#ifdef ZEV_FIBERS_ASAN
    __sanitizer_finish_switch_fiber(fake_stack_, nullptr, nullptr);
#endif
  }

 private:
  // Inlined even without optimisation: the thread sanitizer's function exit must not run
  // between its switch and the real one (it would count against the fiber being entered).
  __attribute__((always_inline)) void entering(Fiber& from, bool from_finished) {
    (void)from;
    (void)from_finished;
#ifdef ZEV_FIBERS_ASAN
    __sanitizer_start_switch_fiber(from_finished ? nullptr : &from.fake_stack_, bottom_, usable_);
#endif
#ifdef ZEV_FIBERS_TSAN
    __tsan_switch_to_fiber(tsan_, 0);
#endif
  }

  FiberContext ctx_;
#ifdef ZEV_FIBERS_ASAN
  void* bottom_ = nullptr;  // the stack
  size_t usable_ = 0;
  void* fake_stack_ = nullptr;
#endif
#ifdef ZEV_FIBERS_TSAN
  void* tsan_ = nullptr;
#endif
};

// A device thread of the block that runs.
struct Thread {
  Fiber fiber;
  Thread* next = nullptr;  // in the list of runnable threads or of a barrier's waiters
  ZevDim3 idx{};
  uint32_t id = 0;        // linear index in the block
  enum Phase : uint8_t { fresh, ready, entered, done };
  Phase phase = fresh;  // ready: its fiber has a frame to start from; entered: it runs the kernel
  // The warp operation it takes part in, and what it gets back.
  uint8_t op = 0;
  uint8_t width = 32;
  int arg = 0;
  uint64_t value = 0;
  uint64_t result = 0;
};

class BlockRunner;

// What a wait needs, where the running fiber finds it: the running thread, the runnable ones
// (a list that always ends with the scheduler, so that taking the next never finds it empty)
// and the waiters of the barrier. Outside a block `remaining` stays 1, so that a barrier there
// takes the path that tells a lone thread from a fault.
struct Turns {
  Thread* current;
  Thread* runnable;         // the next to run; the scheduler when no device thread is left
  Thread** runnable_tail;   // the link that holds the scheduler, while a device thread is before it
  Thread* waiters;          // at the barrier, in the order they arrived, up to *waiters_tail
  Thread** waiters_tail;
  uint32_t remaining;       // threads that have not exited and not yet arrived at the barrier
  BlockRunner* runner;      // null outside a block
  ZevThreadState state;     // the launch state of the device thread that runs (launch_state())
};

__attribute__((tls_model("initial-exec"))) thread_local Turns t_turns = {
    nullptr, nullptr, nullptr, nullptr, nullptr, 1, nullptr, {}};

std::string dim_text(const ZevDim3& d) {
  return "(" + std::to_string(d.x) + ", " + std::to_string(d.y) + ", " + std::to_string(d.z) + ")";
}

// Makes `next` the running thread and switches to it from `self`.
__attribute__((always_inline)) inline void enter(Turns& turns, Thread* self, Thread* next,
                                                 bool self_finished = false) {
  turns.current = next;
  turns.state.thread_idx = next->idx;
  Fiber::switch_to(self->fiber, next->fiber, self_finished);
}

// Takes the next runnable thread (the scheduler when none is left).
__attribute__((always_inline)) inline Thread* take_runnable(Turns& turns) {
  Thread* next = turns.runnable;
  turns.runnable = next->next;
  return next;
}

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
    threads_.resize(n);
    warps_.assign((n + 31) / 32, {});
    live_.assign((n + 31) / 32, 0);
    for (uint32_t w = 0; w < live_.size(); ++w) live_[w] = lanes_of(w);
    live_threads_ = n;
    open_rounds_ = 0;
    barrier_predicates_ = 0;
    barrier_form_ = ZEV_BARRIER_PLAIN;
    probing_ = probe;
    asked_ = false;
    aborting_ = false;
    outcome_ = BlockOutcome{};

    Turns& turns = t_turns;
    const Turns outer = turns;
    turns.state.grid_dim = grid;
    turns.state.block_dim = block;
    turns.state.block_idx = block_idx;
    turns.runner = this;
    turns.remaining = n;
    scheduler_.next = &scheduler_;
    scheduler_.fiber.adopt_host_thread();
    modes_ = current_fiber_modes();
    turns.current = &scheduler_;
    turns.waiters_tail = &turns.waiters;
    // Every thread is runnable, in index order (a probe: thread 0 alone).
    Thread* const first = threads_.data();
    const uint32_t ready = probe ? 1 : n;
    ZevDim3 idx{0, 0, 0};
    for (uint32_t i = 0; i < n; ++i) {
      Thread& t = first[i];
      t.idx = idx;
      t.id = i;
      if (i < ready) {
        t.phase = Thread::ready;
        t.next = i + 1 < ready ? &t + 1 : &scheduler_;
        t.fiber.reset(*stacks_[i], &BlockRunner::entry, &t);
      } else {
        t.phase = Thread::fresh;
      }
      if (++idx.x == block.x) {
        idx.x = 0;
        if (++idx.y == block.y) {
          idx.y = 0;
          ++idx.z;
        }
      }
    }
    turns.runnable = first;
    turns.runnable_tail = &first[ready - 1].next;
    for (;;) {
      while (turns.runnable != &scheduler_ && !aborting_) {
        enter(turns, &scheduler_, take_runnable(turns));
      }
      if (!probing_ || aborting_) break;
      probing_ = false;
      if (!asked_ && threads_[0].phase == Thread::done) {
        outcome_.plain = true;  // thread 0 never waited: the rest run in the plain loop
        break;
      }
      if (!map_stacks(n)) {
        outcome_.kind = BlockOutcome::fault;
        outcome_.what = "cannot map a fiber stack";
        aborting_ = true;
        break;
      }
      for (uint32_t i = 1; i < n; ++i) make_runnable(threads_[i]);
    }
    if (!aborting_ && !outcome_.plain && live_threads_ > 0) {
      uint32_t at_barrier = 0;
      for (Thread** p = &turns.waiters; p != turns.waiters_tail; p = &(*p)->next) ++at_barrier;
      const uint32_t exited = n - live_threads_;
      outcome_.kind = BlockOutcome::divergence;
      outcome_.what = std::to_string(live_threads_) + " of " + std::to_string(n) +
                      " threads wait forever (" + std::to_string(at_barrier) +
                      " at __syncthreads, " + std::to_string(live_threads_ - at_barrier) +
                      " at a warp operation), " + std::to_string(exited) + " have exited";
    }
    // Unwind every fiber that is still inside the kernel.
    aborting_ = true;
    if (live_threads_ != 0) {
      for (Thread& t : threads_) {
        if (t.phase == Thread::entered) {
          turns.current = &t;
          Fiber::unwind(scheduler_.fiber, t.fiber);
        }
      }
    }
    for (Thread& t : threads_) {
      if (t.phase != Thread::fresh) t.fiber.retire();
    }
    set_fiber_modes(modes_);  // what the kernel set ends with its block
    const ZevThreadState state = turns.state;
    turns = outer;
    turns.state = state;
    return outcome_;
  }

  // The last thread to arrive at a barrier (or a thread that exits and was the last one the
  // barrier waited for): every thread that has not exited gets the form's result and goes on,
  // the waiters in the order they arrived.
  int release_barrier(Turns& turns, int form) {
    const uint32_t count = barrier_predicates_;
    int result = 0;
    switch (form) {
      case ZEV_BARRIER_COUNT: result = static_cast<int>(count); break;
      case ZEV_BARRIER_AND: result = count == live_threads_ ? 1 : 0; break;
      case ZEV_BARRIER_OR: result = count > 0 ? 1 : 0; break;
      default: break;
    }
    barrier_result_ = result;
    barrier_predicates_ = 0;
    barrier_form_ = ZEV_BARRIER_PLAIN;
    // Every thread that has not exited was waiting here, so none was runnable.
    *turns.waiters_tail = &scheduler_;
    turns.runnable = turns.waiters;
    turns.runnable_tail = turns.waiters_tail;
    turns.waiters_tail = &turns.waiters;
    turns.remaining = live_threads_;
    return result;
  }

  int barrier_form() const { return barrier_form_; }

  // A barrier of a form with a result; the plain form's waits take service_sync_threads.
  int barrier(Turns& turns, int form, int predicate) {
    barrier_predicates_ += predicate != 0 ? 1 : 0;
    if (form != ZEV_BARRIER_PLAIN) barrier_form_ = form;
    if (--turns.remaining == 0) return release_barrier(turns, barrier_form_);
    Thread* self = turns.current;
    *turns.waiters_tail = self;
    turns.waiters_tail = &self->next;
    enter(turns, self, take_runnable(turns));
    return barrier_result_;
  }

  uint64_t warp(Turns& turns, int op, uint32_t mask, uint64_t value, int arg, int width) {
    asked_ = true;
    Thread& self = *turns.current;
    const uint32_t lane = self.id % 32;
    const uint32_t warp_index = self.id / 32;
    const uint32_t effective = (mask & live_[warp_index]) | (1u << lane);
    self.op = static_cast<uint8_t>(op);
    self.arg = arg;
    self.width =
        static_cast<uint8_t>((width > 0 && width <= 32 && (width & (width - 1)) == 0) ? width : 32);
    self.value = value;
    std::vector<Round>& rounds = warps_[warp_index];
    size_t r = 0;
    while (r < rounds.size() && rounds[r].mask != effective) ++r;
    if (r == rounds.size()) {
      rounds.push_back(Round{effective, 0});
      ++open_rounds_;
    }
    rounds[r].arrived |= 1u << lane;
    if (rounds[r].arrived == effective) {
      rounds.erase(rounds.begin() + static_cast<std::ptrdiff_t>(r));
      --open_rounds_;
      complete(warp_index, effective, &self);
      return self.result;
    }
    enter(turns, &self, take_runnable(turns));
    return self.result;
  }

  uint32_t active_mask(const Turns& turns) {
    asked_ = true;
    return live_[turns.current->id / 32];
  }

  // Where an unwinding fiber starts (zev_fiber_unwound).
  [[noreturn]] static void unwound() {
    t_turns.current->fiber.arrived();
    throw AbortFiber{};
  }

 private:
  // A warp operation waiting for the lanes of its mask.
  struct Round {
    uint32_t mask = 0;
    uint32_t arrived = 0;
  };

  uint32_t lanes_of(uint32_t warp_index) const {
    const size_t n = threads_.size() - size_t{warp_index} * 32;
    return n >= 32 ? 0xffffffffu : (1u << n) - 1;
  }

  // Stacks for the first `n` threads; false when the system has no memory for them.
  bool map_stacks(uint32_t n) {
    try {
      while (stacks_.size() < n) stacks_.push_back(std::make_unique<Stack>(stacks_.size()));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // Appends `t` to the runnable threads, its fiber made ready to start if it has not run.
  void make_runnable(Thread& t) {
    if (t.phase == Thread::fresh) {
      t.phase = Thread::ready;
      t.fiber.reset(*stacks_[t.id], &BlockRunner::entry, &t);
    }
    Turns& turns = t_turns;
    if (turns.runnable == &scheduler_) turns.runnable_tail = &turns.runnable;
    *turns.runnable_tail = &t;
    t.next = &scheduler_;
    turns.runnable_tail = &t.next;
  }

  // Lane `lane` of warp `warp_index` has exited: rounds that waited only for it complete.
  __attribute__((noinline)) void lane_exited(uint32_t warp_index, uint32_t lane) {
    std::vector<Round>& rounds = warps_[warp_index];
    for (size_t r = 0; r < rounds.size();) {
      rounds[r].mask &= ~(1u << lane);
      if (rounds[r].mask != 0 && rounds[r].arrived == rounds[r].mask) {
        const uint32_t mask = rounds[r].mask;
        rounds.erase(rounds.begin() + static_cast<std::ptrdiff_t>(r));
        --open_rounds_;
        complete(warp_index, mask, nullptr);
      } else {
        ++r;
      }
    }
  }

  // Every lane of `mask` has arrived: each gets its result, and the waiting ones (all but
  // `running`) become runnable.
  void complete(uint32_t warp_index, uint32_t mask, Thread* running) {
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
      if (&t != running) make_runnable(t);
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

  [[noreturn]] static void entry(void* arg) {
    auto* self = static_cast<Thread*>(arg);
    self->fiber.arrived();
    BlockRunner* runner = t_turns.runner;
    self->phase = Thread::entered;
    try {
      if (!runner->aborting_) runner->info_->run_thread(runner->params_);
    } catch (const AbortFiber&) {
    } catch (const std::exception& e) {
      runner->fault(*self, e.what());
    } catch (...) {
      runner->fault(*self, "an exception");
    }
    runner->exited(*self);
  }

  // The thread has left the kernel: it no longer holds up a barrier or its warp's operations,
  // and its fiber hands over for good.
  [[noreturn]] __attribute__((always_inline)) void exited(Thread& t) {
    t.phase = Thread::done;
    Turns& turns = t_turns;
    Thread* next = &scheduler_;  // while the block is being aborted, it unwinds fiber by fiber
    if (!aborting_) {
      --live_threads_;
      if (--turns.remaining == 0) release_barrier(turns, barrier_form_);
      const uint32_t w = t.id / 32;
      live_[w] &= ~(1u << t.id % 32);
      if (open_rounds_ != 0) lane_exited(w, t.id % 32);
      next = take_runnable(turns);
    }
    turns.current = next;
    turns.state.thread_idx = next->idx;
    Fiber::leave(t.fiber, next->fiber);
  }

  void fault(const Thread& t, const std::string& what) {
    if (outcome_.kind == BlockOutcome::ok) {
      outcome_.kind = BlockOutcome::fault;
      outcome_.what = "thread " + dim_text(t.idx) + ": " + what;
    }
    aborting_ = true;
  }

  const ZevKernelInfo* info_ = nullptr;
  void* const* params_ = nullptr;
  std::vector<std::unique_ptr<Stack>> stacks_;  // kept for later blocks
  Thread scheduler_;             // the host thread's own context, last of the runnable ones
  std::vector<Thread> threads_;
  std::vector<std::vector<Round>> warps_;
  std::vector<uint32_t> live_;   // per warp: lanes that have not exited
  uint32_t live_threads_ = 0;    // threads that have not exited
  uint32_t open_rounds_ = 0;     // warp operations that wait for lanes
  uint32_t barrier_predicates_ = 0;
  int barrier_form_ = ZEV_BARRIER_PLAIN;  // of the barrier being waited at
  int barrier_result_ = 0;    // what the last completed barrier answered
  bool probing_ = false;  // only thread 0 has been let run
  bool asked_ = false;    // a thread asked for a warp operation or the active mask
  bool aborting_ = false;
  FiberModes modes_;  // the host thread's, restored when the block ends
  BlockOutcome outcome_;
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

// The last thread to arrive at a __syncthreads, or one outside a block's fibers.
__attribute__((noinline)) void last_at_sync(Turns& turns) {
  if (!turns.runner) {
    turns.remaining = 1;
    lone_thread();
    return;
  }
  turns.runner->release_barrier(turns, turns.runner->barrier_form());
}

// __syncthreads: the waiter joins the barrier's list and switches to the next runnable thread.
void service_sync_threads() {
  Turns& turns = t_turns;
  if (__builtin_expect(--turns.remaining == 0, 0)) return last_at_sync(turns);
  Thread* self = turns.current;
  *turns.waiters_tail = self;
  turns.waiters_tail = &self->next;
  Thread* next = take_runnable(turns);
  turns.current = next;
  turns.state.thread_idx = next->idx;
  return Fiber::switch_to(self->fiber, next->fiber);
}

int service_barrier(int form, int predicate) {
  Turns& turns = t_turns;
  if (turns.runner) return turns.runner->barrier(turns, form, predicate);
  lone_thread();
  return form == ZEV_BARRIER_PLAIN ? 0 : predicate != 0 ? 1 : 0;
}

uint64_t service_warp(int op, uint32_t mask, uint64_t value, int arg, int width) {
  Turns& turns = t_turns;
  if (turns.runner) return turns.runner->warp(turns, op, mask, value, arg, width);
  lone_thread();
  if (op == ZEV_WARP_BALLOT) return (mask & 1u) && value != 0 ? 1u : 0u;
  if (op >= ZEV_WARP_REDUCE_ADD) return static_cast<uint32_t>(value);
  return op == ZEV_WARP_SYNC ? 0 : value;
}

uint32_t service_active_mask() {
  Turns& turns = t_turns;
  if (turns.runner) return turns.runner->active_mask(turns);
  lone_thread();
  return 1u;
}

const ZevBlockServices kServices = {service_barrier, service_warp, service_active_mask,
                                    service_sync_threads};

}  // namespace

ZevThreadState& launch_state() { return t_turns.state; }
ZevThreadState* launch_state_address() { return &t_turns.state; }

const ZevBlockServices* block_services() { return &kServices; }

BlockOutcome run_cooperative_block(const ZevKernelInfo& info, void* const* params, ZevDim3 grid,
                                   ZevDim3 block, ZevDim3 block_idx, bool probe) {
  return runner().run(info, params, grid, block, block_idx, probe);
}

}  // namespace zev_emu

extern "C" void zev_fiber_unwound() { zev_emu::BlockRunner::unwound(); }
