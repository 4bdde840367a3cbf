// Blocks whose threads cooperate: every device thread of the block is a fiber, and a scheduler on
// the host thread that runs the block switches between them at barriers and warp operations. The
// fibers never leave that host thread, so the block's shared memory (thread_local in the module)
// is one instance for all of them, and nothing here needs a lock.
//
// Context switches use Boost.Context's fcontext (a few instructions on x86-64 and AArch64; the
// C library's swapcontext also saves the signal mask with a system call, see bench/). Stacks are
// mapped once per host thread with a guard page below each and reused by later blocks.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <boost/context/detail/fcontext.hpp>
#include <cstring>
#include <deque>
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

#ifdef ZEV_FIBERS_ASAN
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

struct Stack {
  void* base = nullptr;  // guard page first
  size_t bytes = 0;
  size_t color = 0;  // bytes left unused at the top

  // Stacks are a whole number of pages apart, so their tops would all fall into the same cache
  // sets; each starts a different number of cache lines below its end.
  void* top() const { return static_cast<char*>(base) + bytes - color; }
  void* bottom() const { return static_cast<char*>(base) + page_bytes(); }
  size_t usable() const { return bytes - color - page_bytes(); }
};

Stack map_stack(size_t index) {
  Stack s;
  s.bytes = kStackBytes + page_bytes();
  s.color = index % 64 * 64;
  s.base = mmap(nullptr, s.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                -1, 0);
  if (s.base == MAP_FAILED) throw std::runtime_error("cannot map a fiber stack");
  mprotect(s.base, page_bytes(), PROT_NONE);
  return s;
}

enum class Wait : uint8_t { none, block_barrier, warp };

struct Thread {
  ZevDim3 idx{};
  fc::fcontext_t ctx = nullptr;
  bool started = false;
  bool done = false;
  Wait wait = Wait::none;
  // The warp operation it takes part in, and what it gets back.
  int op = 0;
  int arg = 0;
  int width = 32;
  uint64_t value = 0;
  uint64_t result = 0;
#ifdef ZEV_FIBERS_ASAN
  void* fake_stack = nullptr;
#endif
#ifdef ZEV_FIBERS_TSAN
  void* tsan_fiber = nullptr;
#endif
};

// A warp operation waiting for the lanes of its mask.
struct Round {
  uint32_t mask = 0;
  uint32_t arrived = 0;
};

class BlockRunner;
__attribute__((tls_model("initial-exec"))) thread_local BlockRunner* t_runner = nullptr;

class BlockRunner {
 public:
  BlockRunner() = default;
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;
  ~BlockRunner() {
    for (const Stack& stack : stacks_) munmap(stack.base, stack.bytes);
  }

  BlockOutcome run(const ZevKernelInfo& info, void* const* params, ZevDim3 grid, ZevDim3 block,
                   ZevDim3 block_idx) {
    info_ = &info;
    params_ = params;
    const uint32_t n = block.x * block.y * block.z;
    while (stacks_.size() < n) stacks_.push_back(map_stack(stacks_.size()));
    threads_.assign(n, Thread{});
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
    queue_.clear();
    for (uint32_t i = 0; i < n; ++i) queue_.push_back(i);
    barrier_waiters_.clear();
    barrier_predicates_ = 0;
    barrier_form_ = ZEV_BARRIER_PLAIN;
    aborting_ = false;
    outcome_ = BlockOutcome{};
    ZevThreadState& state = launch_state();
    state.grid_dim = grid;
    state.block_dim = block;
    state.block_idx = block_idx;
#ifdef ZEV_FIBERS_TSAN
    tsan_self_ = __tsan_get_current_fiber();
#endif
#ifdef ZEV_FIBERS_ASAN
    if (!scheduler_stack_bottom_) {  // the host thread's own stack, where the scheduler runs
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      void* bottom = nullptr;
      pthread_attr_getstack(&attr, &bottom, &scheduler_stack_size_);
      pthread_attr_destroy(&attr);
      scheduler_stack_bottom_ = bottom;
    }
#endif
    BlockRunner* outer = t_runner;
    t_runner = this;
    while (!queue_.empty() && !aborting_) {
      const uint32_t id = queue_.front();
      queue_.pop_front();
      resume(id);
    }
    uint32_t exited = 0, at_barrier = 0, in_warp = 0;
    for (const Thread& t : threads_) {
      exited += t.done ? 1 : 0;
      at_barrier += t.wait == Wait::block_barrier ? 1 : 0;
      in_warp += t.wait == Wait::warp ? 1 : 0;
    }
    if (!aborting_ && exited < n) {
      outcome_.kind = BlockOutcome::divergence;
      outcome_.what = std::to_string(n - exited) + " of " + std::to_string(n) +
                      " threads wait forever (" + std::to_string(at_barrier) +
                      " at __syncthreads, " + std::to_string(in_warp) + " at a warp operation), " +
                      std::to_string(exited) + " have exited";
    }
    // Unwind every fiber that is still inside the kernel.
    aborting_ = true;
    for (uint32_t i = 0; i < n; ++i) {
      if (threads_[i].started && !threads_[i].done) resume(i);
    }
#ifdef ZEV_FIBERS_TSAN
    for (Thread& t : threads_) {
      if (t.tsan_fiber) __tsan_destroy_fiber(t.tsan_fiber);
    }
#endif
    t_runner = outer;
    return outcome_;
  }

  int barrier(int form, int predicate) {
    Thread& self = *current_;
    barrier_form_ = form;
    barrier_predicates_ += predicate != 0 ? 1 : 0;
    if (barrier_waiters_.size() + 1 == threads_.size()) {
      const uint32_t count = barrier_predicates_;
      int result = 0;
      switch (barrier_form_) {
        case ZEV_BARRIER_COUNT:
          result = static_cast<int>(count);
          break;
        case ZEV_BARRIER_AND:
          result = count == threads_.size() ? 1 : 0;
          break;
        case ZEV_BARRIER_OR:
          result = count > 0 ? 1 : 0;
          break;
        default:
          break;
      }
      for (uint32_t id : barrier_waiters_) {
        threads_[id].result = static_cast<uint64_t>(result);
        threads_[id].wait = Wait::none;
        queue_.push_back(id);
      }
      barrier_waiters_.clear();
      barrier_predicates_ = 0;
      return result;
    }
    barrier_waiters_.push_back(current_id_);
    self.wait = Wait::block_barrier;
    yield();
    return static_cast<int>(self.result);
  }

  uint64_t warp(int op, uint32_t mask, uint64_t value, int arg, int width) {
    Thread& self = *current_;
    const uint32_t lane = current_id_ % 32;
    const uint32_t warp_index = current_id_ / 32;
    const uint32_t effective = (mask & lanes_of(warp_index)) | (1u << lane);
    self.op = op;
    self.arg = arg;
    self.width = (width > 0 && width <= 32 && (width & (width - 1)) == 0) ? width : 32;
    self.value = value;
    std::vector<Round>& rounds = warps_[warp_index];
    size_t r = 0;
    while (r < rounds.size() && rounds[r].mask != effective) ++r;
    if (r == rounds.size()) rounds.push_back(Round{effective, 0});
    rounds[r].arrived |= 1u << lane;
    if (rounds[r].arrived == effective) {
      complete(warp_index, effective);
      rounds.erase(rounds.begin() + static_cast<std::ptrdiff_t>(r));
      return self.result;
    }
    self.wait = Wait::warp;
    yield();
    return self.result;
  }

  uint32_t active_mask() const {
    const uint32_t warp_index = current_id_ / 32;
    uint32_t mask = 0;
    for (uint32_t lane = 0; lane < 32; ++lane) {
      const uint32_t id = warp_index * 32 + lane;
      if (id < threads_.size() && !threads_[id].done) mask |= 1u << lane;
    }
    return mask;
  }

 private:
  uint32_t lanes_of(uint32_t warp_index) const {
    const size_t n = threads_.size() - size_t{warp_index} * 32;
    return n >= 32 ? 0xffffffffu : (1u << n) - 1;
  }

  // Every lane of `mask` has arrived: each gets its result and goes on.
  void complete(uint32_t warp_index, uint32_t mask) {
    Thread* lanes = &threads_[size_t{warp_index} * 32];
    const uint32_t existing = lanes_of(warp_index);
    uint32_t ballot = 0;
    for (uint32_t lane = 0; lane < 32; ++lane) {
      if ((mask >> lane & 1u) && lanes[lane].value != 0) ballot |= 1u << lane;
    }
    for (uint32_t lane = 0; lane < 32; ++lane) {
      if (!(mask >> lane & 1u)) continue;
      Thread& t = lanes[lane];
      const uint32_t w = static_cast<uint32_t>(t.width);
      const uint32_t base = lane & ~(w - 1);
      const auto arg = static_cast<uint32_t>(t.arg);
      uint32_t src = lane;
      switch (t.op) {
        case ZEV_WARP_SHFL:
          src = base + (arg & (w - 1));
          break;
        case ZEV_WARP_SHFL_UP:
          src = lane - base >= arg ? lane - arg : lane;
          break;
        case ZEV_WARP_SHFL_DOWN:
          src = lane - base + uint64_t{arg} < w ? lane + arg : lane;
          break;
        case ZEV_WARP_SHFL_XOR: {
          const uint32_t other = lane ^ arg;
          src = other < base + w && other < 32 ? other : lane;
          break;
        }
        default:
          break;
      }
      if (!(existing >> src & 1u)) src = lane;
      t.result = t.op == ZEV_WARP_BALLOT ? ballot : t.op == ZEV_WARP_SYNC ? 0 : lanes[src].value;
      if (&t != current_) {
        t.wait = Wait::none;
        queue_.push_back(warp_index * 32 + lane);
      }
    }
  }

  // Every switch passes the address where the fiber (or scheduler) it lands in stores the
  // context of the one that left.
  static void store_origin(fc::transfer_t from) {
    *static_cast<fc::fcontext_t*>(from.data) = from.fctx;
  }

  static void entry(fc::transfer_t from) {
    store_origin(from);
    BlockRunner* self = t_runner;
    self->arrived_in_fiber();
    Thread& t = *self->current_;
    try {
      if (!self->aborting_) self->info_->run_thread(self->params_);
    } catch (const AbortFiber&) {
    } catch (const std::exception& e) {
      self->fault(e.what());
    } catch (...) {
      self->fault("an exception");
    }
    t.done = true;
    t.wait = Wait::none;
    self->switch_out(true);
  }

  void fault(const std::string& what) {
    if (outcome_.kind == BlockOutcome::ok) {
      outcome_.kind = BlockOutcome::fault;
      outcome_.what = what;
    }
    aborting_ = true;
  }

  // Makes thread `id` the running one (its context made on first use).
  Thread& prepare(uint32_t id) {
    Thread& t = threads_[id];
    current_ = &t;
    current_id_ = id;
    launch_state().thread_idx = t.idx;
    if (!t.started) {
      t.started = true;
      t.ctx = fc::make_fcontext(stacks_[id].top(), stacks_[id].usable(), &BlockRunner::entry);
#ifdef ZEV_FIBERS_TSAN
      t.tsan_fiber = __tsan_create_fiber(0);
#endif
    }
    return t;
  }

  // Scheduler side: runs thread `id`; returns when no thread is left to run.
  void resume(uint32_t id) {
    if (threads_[id].done) return;
    Thread& t = prepare(id);
#ifdef ZEV_FIBERS_ASAN
    __sanitizer_start_switch_fiber(&scheduler_fake_stack_, stacks_[id].bottom(),
                                   stacks_[id].usable());
#endif
#ifdef ZEV_FIBERS_TSAN
    __tsan_switch_to_fiber(t.tsan_fiber, 0);
#endif
    store_origin(fc::jump_fcontext(t.ctx, &scheduler_));
#ifdef ZEV_FIBERS_ASAN
    __sanitizer_finish_switch_fiber(scheduler_fake_stack_, nullptr, nullptr);
#endif
  }

  // Fiber side: lets the next runnable thread run; on return, unwinds if the block is being
  // aborted.
  void yield() {
    switch_out(false);
    arrived_in_fiber();
    if (aborting_) throw AbortFiber{};
  }

  // Switches straight to the next runnable thread, or back to the scheduler when there is none
  // (or the block is being aborted, which the scheduler does thread by thread).
  void switch_out(bool finished) {
    fc::fcontext_t* slot = finished ? &finished_ctx_ : &current_->ctx;
#ifdef ZEV_FIBERS_ASAN
    void** fake_stack = finished ? nullptr : &current_->fake_stack;
#endif
    if (!aborting_ && !queue_.empty()) {
      const uint32_t id = queue_.front();
      queue_.pop_front();
      Thread& next = prepare(id);
#ifdef ZEV_FIBERS_ASAN
      __sanitizer_start_switch_fiber(fake_stack, stacks_[id].bottom(), stacks_[id].usable());
#endif
#ifdef ZEV_FIBERS_TSAN
      __tsan_switch_to_fiber(next.tsan_fiber, 0);
#endif
      store_origin(fc::jump_fcontext(next.ctx, slot));
      return;
    }
#ifdef ZEV_FIBERS_ASAN
    __sanitizer_start_switch_fiber(fake_stack, scheduler_stack_bottom_, scheduler_stack_size_);
#endif
#ifdef ZEV_FIBERS_TSAN
    __tsan_switch_to_fiber(tsan_self_, 0);
#endif
    store_origin(fc::jump_fcontext(scheduler_, slot));
  }

  void arrived_in_fiber() {
#ifdef ZEV_FIBERS_ASAN
    __sanitizer_finish_switch_fiber(current_->fake_stack, nullptr, nullptr);
#endif
  }

  const ZevKernelInfo* info_ = nullptr;
  void* const* params_ = nullptr;
  std::vector<Stack> stacks_;
  std::vector<Thread> threads_;
  std::vector<std::vector<Round>> warps_;
  std::deque<uint32_t> queue_;  // threads that may run, in the order they became runnable
  std::vector<uint32_t> barrier_waiters_;
  uint32_t barrier_predicates_ = 0;
  int barrier_form_ = ZEV_BARRIER_PLAIN;
  bool aborting_ = false;
  BlockOutcome outcome_;
  Thread* current_ = nullptr;
  uint32_t current_id_ = 0;
  fc::fcontext_t scheduler_ = nullptr;
  fc::fcontext_t finished_ctx_ = nullptr;  // where the last context of an ended fiber goes
#ifdef ZEV_FIBERS_ASAN
  void* scheduler_fake_stack_ = nullptr;
  const void* scheduler_stack_bottom_ = nullptr;
  size_t scheduler_stack_size_ = 0;
#endif
#ifdef ZEV_FIBERS_TSAN
  void* tsan_self_ = nullptr;
#endif
};

// Host threads keep their runner (and its stacks) for later blocks, until the thread ends.
BlockRunner& runner() {
  __attribute__((tls_model("initial-exec"))) static thread_local std::unique_ptr<BlockRunner> r;
  if (!r) r = std::make_unique<BlockRunner>();
  return *r;
}

// A barrier reached by a kernel whose threads do not run as fibers: fine for a block of one
// thread, a fault of the launch otherwise (the kernel is registered as a plain kernel).
bool lone_thread() {
  const ZevDim3& b = launch_state().block_dim;
  if (uint64_t{b.x} * b.y * b.z == 1) return true;
  throw std::runtime_error(
      "a barrier or warp operation in a kernel registered with ZEV_KERNEL: register it with "
      "ZEV_COOPERATIVE_KERNEL");
}

int service_barrier(int form, int predicate) {
  if (t_runner) return t_runner->barrier(form, predicate);
  lone_thread();
  switch (form) {
    case ZEV_BARRIER_COUNT:
      return predicate != 0 ? 1 : 0;
    case ZEV_BARRIER_AND:
    case ZEV_BARRIER_OR:
      return predicate != 0 ? 1 : 0;
    default:
      return 0;
  }
}

uint64_t service_warp(int op, uint32_t mask, uint64_t value, int arg, int width) {
  if (t_runner) return t_runner->warp(op, mask, value, arg, width);
  lone_thread();
  if (op == ZEV_WARP_BALLOT) return (mask & 1u) && value != 0 ? 1u : 0u;
  return op == ZEV_WARP_SYNC ? 0 : value;
}

uint32_t service_active_mask() { return t_runner ? t_runner->active_mask() : 1u; }

const ZevBlockServices kServices = {service_barrier, service_warp, service_active_mask};

}  // namespace

const ZevBlockServices* block_services() { return &kServices; }

BlockOutcome run_cooperative_block(const ZevKernelInfo& info, void* const* params, ZevDim3 grid,
                                   ZevDim3 block, ZevDim3 block_idx) {
  return runner().run(info, params, grid, block, block_idx);
}

}  // namespace zev_emu
