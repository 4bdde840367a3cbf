// The emulator's own test interface, exported by the emulated driver (libcuda.so.1) beside the
// vendor entries. Tests reach the emulator through the loader, so they look these functions up
// with dlsym on the driver library (the `Fn` aliases below are their types), or link the driver
// library directly.
//
//   zevEmuStats          what is alive now and what the checker saw (see ZevEmuStats)
//   zevEmuLeakReport     the leak report text (the same that ZEV_EMULATOR_REPORT receives at exit)
//   zevEmuCallCount      calls of one vendor entry since start or the last reset, failed ones too
//   zevEmuResetCounts    sets every call count to 0
//   zevEmuConfigure      changes a setting at run time, by the name of its environment variable:
//                        ZEV_EMULATOR_FAULTS (a new plan; its rules count calls from now on),
//                        ZEV_EMULATOR_MEMORY_POOLS, ZEV_EMULATOR_CAPACITY. Returns 0, or -1 for
//                        an unknown name or a malformed value (nothing changes then).
//
// emulator/README.md describes the settings, the fault plan syntax and the report.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct ZevEmuStats {
  uint64_t live_buffers;       // device allocations not yet released (a queued free counts until
  uint64_t live_bytes;         // its stream reaches it), and their bytes
  uint64_t peak_bytes;         // the most device memory held at once
  uint64_t live_events;        // created and not destroyed
  uint64_t live_streams;       // created and not destroyed (the null streams are not counted)
  uint64_t live_modules;       // loaded and not unloaded
  uint64_t retained_contexts;  // primary contexts with a retain count above 0
  uint64_t invalid_frees;      // frees of addresses that no allocation started at
  uint64_t double_frees;       // frees of allocations already freed or queued for release
  uint64_t kernels_run;        // kernel launches that the device has finished
  uint64_t launch_errors;      // launches the checker reported (a barrier that never completes)
  uint64_t reclaimed;          // streams, events, modules and buffers still in a context when it
                               // was reset (last primary release) or destroyed
  uint64_t stale_uses;         // later calls that named one of those
};

int zevEmuStats(ZevEmuStats* out);
// Writes the report, NUL-terminated and cut to `size` bytes; returns its full length.
size_t zevEmuLeakReport(char* buffer, size_t size);
uint64_t zevEmuCallCount(const char* entry);
void zevEmuResetCounts(void);
int zevEmuConfigure(const char* name, const char* value);

using zevEmuStatsFn = int(ZevEmuStats*);
using zevEmuLeakReportFn = size_t(char*, size_t);
using zevEmuCallCountFn = uint64_t(const char*);
using zevEmuResetCountsFn = void();
using zevEmuConfigureFn = int(const char*, const char*);
}
