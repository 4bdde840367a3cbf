// The emulated device: state shared by every emulated library (devices, primary contexts,
// streams with their worker threads, events, memory, modules), the configuration read from the
// environment, the per-entry call hook with fault injection, and the checker's report.
//
// One process-wide mutex guards all of it; work items run outside it. The state is created on
// first use and never destroyed, so worker threads that are still waiting when the process ends
// never touch freed memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlin/cuda_types.hpp"
#include "zev_emulator.hpp"
#include "zev_kernel_abi.h"

namespace zev_emu {

// ---------------------------------------------------------------------------------------------
// Entry hook: every implemented vendor entry starts with ZEV_EMU_ENTRY(), which counts the call
// and returns the status that the fault plan injects for it, if any.

class Entry {
 public:
  explicit Entry(const char* name);
  // CUDA_SUCCESS, or the status to fail this call with.
  int enter();
  const std::string& name() const { return name_; }
  uint64_t calls() const { return calls_.load(std::memory_order_relaxed); }
  void reset() { calls_.store(0, std::memory_order_relaxed); }

 private:
  std::string name_;
  std::atomic<uint64_t> calls_{0};
};

#define ZEV_EMU_ENTRY()                                              \
  static ::zev_emu::Entry zev_emu_entry_(__func__);                  \
  if (const int zev_emu_status_ = zev_emu_entry_.enter(); zev_emu_status_ != 0) \
  return static_cast<CUresult>(zev_emu_status_)

uint64_t call_count(const std::string& entry);
void reset_call_counts();

// ---------------------------------------------------------------------------------------------
// Configuration (emulator/README.md). Read from the environment once, at first use.

struct FaultRule {
  std::string entry;
  uint64_t first = 0;  // 1-based call numbers, inclusive
  uint64_t last = 0;
  int status = 0;
  uint64_t seen = 0;  // matching calls since the plan was installed
};

// Parses a fault plan; false (and `error` set) when it is malformed.
bool parse_fault_plan(const std::string& text, std::vector<FaultRule>& rules, std::string& error);
bool parse_bytes(const std::string& text, uint64_t& out);

// Applies one setting by the name of its environment variable; false when the name is unknown
// or the value malformed (nothing changes then).
bool configure(const std::string& name, const std::string& value);

// ---------------------------------------------------------------------------------------------
// Device state.

using Clock = std::chrono::steady_clock;

struct Context;
struct Stream;
struct Event;
struct Module;

struct StreamPos {
  std::shared_ptr<Stream> stream;
  uint64_t count;  // wait until this many items of `stream` have finished
};

// One record of an event: a position in a stream's queue, reached when the stream gets there.
// A wait takes the mark of the event's latest record at the time of the wait, as the vendor's
// waits do; recording the event again later does not move it.
struct Mark {
  bool reached = false;
  Clock::time_point time{};
};

// One item of a stream's queue. `work` runs on the stream's worker outside the lock; `finish`
// runs under the lock right after it, before the item counts as done.
struct Op {
  std::vector<StreamPos> after_streams;
  std::vector<std::shared_ptr<Mark>> after_marks;
  std::function<void()> work;
  std::function<void()> finish;
};

struct Stream {
  CUstream handle = nullptr;
  Context* ctx = nullptr;
  bool is_null = false;   // the context's legacy default stream
  bool blocking = true;   // synchronises with the legacy default stream
  unsigned flags = 0;
  std::deque<Op> queue;
  uint64_t enqueued = 0;
  uint64_t completed = 0;
  bool closing = false;   // destroyed: the worker drains the queue and ends
};

struct Event {
  CUevent handle = nullptr;
  Context* ctx = nullptr;
  unsigned flags = 0;
  std::shared_ptr<Mark> last;  // the latest record; none before the first
};

struct Context {
  int device = 0;
  CUcontext handle = nullptr;
  bool primary = true;     // the device's primary context; otherwise made by cuCtxCreate
  bool destroyed = false;  // a created context after cuCtxDestroy
  uint64_t id = 0;         // cuCtxGetId; a reset primary context is a new context
  int retain = 0;
  unsigned flags = 0;
  std::shared_ptr<Stream> null_stream;           // started on first use
  std::vector<std::shared_ptr<Stream>> streams;  // created streams whose worker still runs
  int sticky = 0;                                // a kernel failed: every sync reports it
  std::string sticky_what;                       // how it failed
};

struct Allocation {
  size_t size = 0;
  int device = 0;
  Context* ctx = nullptr;
  bool pool = false;
  bool free_queued = false;
  const char* entry = "";
};

struct Module {
  CUmodule handle = nullptr;
  Context* ctx = nullptr;
  void* library = nullptr;
  int fd = -1;  // memfd holding the image, when loaded from memory
  std::string origin;
  std::vector<uintptr_t> globals;  // addresses handed out by cuModuleGetGlobal_v2
  ~Module();
};

// How a kernel's block threads run: found out by the first blocks unless the kernel says.
enum class KernelMode : uint8_t { unknown, plain, cooperative };

struct Function {
  CUfunction handle = nullptr;
  std::shared_ptr<Module> module;
  const ZevKernelInfo* info = nullptr;
  std::string name;
  std::atomic<KernelMode> mode{KernelMode::unknown};
  int max_dynamic_shared = 0;
  int carveout = -1;
  int cache_config = 0;
};

struct Device {
  int ordinal = 0;   // as the process sees it (CUdevice)
  int physical = 0;  // among all emulated devices, before CUDA_VISIBLE_DEVICES picks some
  Context ctx;
  uint64_t used = 0;  // bytes held by live allocations
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool initialized = false;
  std::vector<std::unique_ptr<Device>> devices;
  std::unordered_map<uintptr_t, std::shared_ptr<Stream>> streams;
  std::unordered_map<uintptr_t, std::shared_ptr<Event>> events;
  std::unordered_map<uintptr_t, std::shared_ptr<Module>> modules;
  std::unordered_map<uintptr_t, std::shared_ptr<Function>> functions;
  std::unordered_map<uintptr_t, Context*> contexts;        // primary and created, never removed
  std::vector<std::unique_ptr<Context>> created_contexts;  // owned here, kept after destruction
  // Handles and memory that a context's reset or destruction took away: their use is reported.
  std::unordered_map<uintptr_t, std::string> dead_handles;
  std::map<uintptr_t, size_t> reclaimed_memory;
  std::map<uintptr_t, Allocation> allocations;
  std::unordered_set<uintptr_t> released;  // released allocation addresses, for double frees
  std::map<uintptr_t, size_t> globals;     // module globals that memory calls may address
  std::vector<std::string> free_errors;    // lines of the report
  std::vector<std::string> launch_errors;  // launches that failed in a way a GPU would hang on
  std::vector<std::string> failure_lines;  // kernels that faulted, modules that did not load
  uint64_t next_id = 1;
  uint64_t live_bytes = 0;
  uint64_t peak_bytes = 0;
  uint64_t invalid_frees = 0;
  uint64_t double_frees = 0;
  uint64_t kernels_run = 0;
  uint64_t next_context_id = 1;
  uint64_t reclaimed = 0;   // objects a reset or destruction took from their context
  uint64_t stale_uses = 0;  // calls that named one of them afterwards
  std::vector<std::string> reclaim_lines;
  int device_count = 1;  // devices emulated (ZEV_EMULATOR_DEVICES), of which some are visible
  // Settings that may change at run time.
  bool memory_pools = true;
  uint64_t capacity = 0;
  unsigned pool_threads = 1;
  std::string report_path;
};

// The state, created and configured from the environment on first use.
State& state();

// The 16 bytes of the UUID of emulated device `physical` (its place among all emulated devices):
// "zev-emulator" and the place, big-endian.
CUuuid device_uuid_bytes(int physical);

// Handles are tagged ids, never reused: a destroyed handle stays invalid.
enum class Kind : uintptr_t { context = 1, stream = 2, event = 3, module = 4, function = 5 };
uintptr_t new_handle(State& s, Kind kind);

// The calling thread's current context handle (the top of its context stack) and the contexts
// pushed below it.
CUcontext& current_context_handle();
std::vector<CUcontext>& context_stack();
// The name of the entry the calling thread is in (for the checker's lines).
const char*& current_entry_name();

// ----- all functions below expect the state's lock to be held -----

// The context of a handle, or null.
Context* context_of(State& s, CUcontext handle);
// The current context if it is active (a retained primary context or a live created one), else
// null; `status` tells why (CUDA_ERROR_CONTEXT_IS_DESTROYED for a destroyed one).
Context* active_context(State& s, CUresult* status = nullptr);
Context* new_context(State& s, int device);
// Takes everything made in a context away (streams, events, modules, memory) after its work has
// finished, as a reset or destruction does; the caller drops `modules` outside the lock.
void reclaim_context(State& s, std::unique_lock<std::mutex>& lock, Context& ctx, const char* why,
                     std::vector<std::shared_ptr<Module>>& modules);
// Reports a call that names a handle or device address that a reclaim took away.
void note_stale_handle(State& s, uintptr_t handle);
void note_stale_memory(State& s, uintptr_t address);
// Resolves a stream argument: 0, CU_STREAM_LEGACY and CU_STREAM_PER_THREAD name the legacy
// default stream of the current context. Returns the vendor status.
CUresult resolve_stream(State& s, CUstream handle, std::shared_ptr<Stream>& out);
std::shared_ptr<Stream> null_stream(State& s, Context& ctx);
std::shared_ptr<Stream> create_stream(State& s, Context& ctx, unsigned flags);
void destroy_stream(State& s, const std::shared_ptr<Stream>& stream);

// Appends an item, adding the legacy default stream's implicit ordering; returns the item's
// position (the stream's `completed` count once it has finished).
uint64_t enqueue(State& s, const std::shared_ptr<Stream>& stream, Op op);
void wait_for(State& s, std::unique_lock<std::mutex>& lock, const std::shared_ptr<Stream>& stream,
              uint64_t position);
// Waits for everything queued so far on the stream (for the legacy default stream, also for what
// it implicitly waits for).
void synchronize_stream(State& s, std::unique_lock<std::mutex>& lock,
                        const std::shared_ptr<Stream>& stream);
void synchronize_context(State& s, std::unique_lock<std::mutex>& lock, Context& ctx);

// Memory. `check_range` accepts ranges inside one live allocation or one module global.
CUresult allocate(State& s, Context& ctx, size_t bytes, bool pool, const char* entry,
                  CUdeviceptr* out);
bool check_range(State& s, CUdeviceptr ptr, size_t bytes);
// Checks a free; records and reports invalid and double frees (CUDA_ERROR_INVALID_VALUE).
CUresult check_free(State& s, CUdeviceptr ptr, const char* entry);
void release(State& s, CUdeviceptr ptr);

// ----- kernels (no lock needed) -----

// The launch state of the device thread that the calling host thread runs: static TLS of the
// emulator (fibers.cpp keeps it beside the fibers' turns), since dynamic TLS in modules would be
// allocated in every pool thread. Modules find it through launch_state_address.
ZevThreadState& launch_state();
ZevThreadState* launch_state_address();
// What cooperating device threads call (fibers.cpp); handed to every module at load.
const ZevBlockServices* block_services();

struct BlockOutcome {
  enum Kind { ok, fault, divergence } kind = ok;
  std::string what;  // the fault or the divergence, for the report
  // A probe's answer: thread 0 finished without waiting for other threads, and the block's
  // other threads have not run.
  bool plain = false;
};

// A barrier or warp operation reached by a thread of a block that runs as a plain loop.
struct PlainLoopBarrier : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs one block with every thread as a fiber on the calling host thread; with `probe`, thread
// 0 first, and the others only if it asks to wait for them.
BlockOutcome run_cooperative_block(const ZevKernelInfo& info, void* const* params, ZevDim3 grid,
                                   ZevDim3 block, ZevDim3 block_idx, bool probe);

// Runs a kernel's blocks on the pool; the calling worker takes part. The first failing block
// decides the outcome. `mode` is the kernel's, shared by its launches.
BlockOutcome run_kernel(const ZevKernelInfo& info, std::atomic<KernelMode>& mode,
                        void* const* params, ZevDim3 grid, ZevDim3 block);

// Loads a device module from a file or an image in memory (module.cpp).
CUresult load_module_file(State& s, std::unique_lock<std::mutex>& lock, Context& ctx,
                          const char* path, CUmodule* out);
CUresult load_module_image(State& s, std::unique_lock<std::mutex>& lock, Context& ctx,
                           const void* image, CUmodule* out);

// A failure that a later call reports by its status alone: the line goes to the report, and the
// calling thread's error string for `status` explains it.
void note_failure(State& s, int status, const std::string& line);
// What the calling thread was last told about `status` (cuGetErrorString), or null.
void set_error_detail(int status, const std::string& text);
const char* error_detail(int status);

// Checker output.
std::string leak_report(State& s);
ZevEmuStats stats(State& s);

}  // namespace zev_emu
