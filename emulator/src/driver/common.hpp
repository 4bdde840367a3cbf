// What every emulated driver entry starts with: the call hook (count, fault plan), the state's
// lock, and the check that cuInit has run.
#pragma once

#include <mutex>

#include "core/emulator.hpp"
#include "emulator/driver_api.hpp"

#define ZEV_DRIVER_ENTRY()                        \
  ZEV_EMU_ENTRY();                                \
  ::zev_emu::State& s = ::zev_emu::state();       \
  std::unique_lock<std::mutex> lock(s.mu);        \
  if (!s.initialized) return CUDA_ERROR_NOT_INITIALIZED

// The current context, or CUDA_ERROR_INVALID_CONTEXT when none is current and active.
#define ZEV_CURRENT_CONTEXT(name)                                           \
  CUresult name##_status_ = CUDA_SUCCESS;                                   \
  ::zev_emu::Context* name = ::zev_emu::active_context(s, &name##_status_); \
  if (!name) return name##_status_

namespace zev_emu {

// The context's sticky failure; the calling thread's error string tells what it was.
inline CUresult sticky_status(const Context& ctx) {
  if (ctx.sticky != 0) set_error_detail(ctx.sticky, ctx.sticky_what);
  return static_cast<CUresult>(ctx.sticky);
}

}  // namespace zev_emu
