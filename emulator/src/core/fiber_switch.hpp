// The context switch between the fibers of a block (fiber_switch.cpp): a few instructions of
// assembly per target that save the registers the calling convention makes the callee preserve
// and nothing more. x86-64: rbx, rbp and r12 to r15; AArch64: x19 to x29, the link register and
// d8 to d15.
//
// The floating-point environment (x86-64's MXCSR and x87 control word, AArch64's FPCR) is not
// switched: the threads of a block share the host thread's, as the threads of a plain kernel do
// in the plain loop. Device code has no environment of its own to set (rounding and flushing to
// zero are chosen per instruction or per build), and reading MXCSR costs more than the rest of a
// switch on the machines we measure (docs/performance.md). A block restores the host thread's modes
// when it ends, so that what a kernel set does not outlive its block.
#ifndef ZEV_EMU_FIBER_SWITCH_HPP
#define ZEV_EMU_FIBER_SWITCH_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zev_emu {

// Where a fiber that is not running left off.
struct FiberContext {
  void* sp = nullptr;  // its stack pointer, with the preserved registers stored below it
};

// The host thread's floating-point modes.
struct FiberModes {
#if defined(__x86_64__)
  uint32_t mxcsr = 0;
  uint16_t x87_control = 0;
#else
  uint64_t fpcr = 0;
#endif
};

// The calling thread's modes at the moment.
inline FiberModes current_fiber_modes() {
  FiberModes modes;
#if defined(__x86_64__)
  asm volatile("stmxcsr %0" : "=m"(modes.mxcsr));
  asm volatile("fnstcw %0" : "=m"(modes.x87_control));
#else
  asm volatile("mrs %0, fpcr" : "=r"(modes.fpcr));
#endif
  return modes;
}

inline void set_fiber_modes(const FiberModes& modes) {
#if defined(__x86_64__)
  asm volatile("ldmxcsr %0" : : "m"(modes.mxcsr));
  asm volatile("fldcw %0" : : "m"(modes.x87_control));
#else
  asm volatile("msr fpcr, %0" : : "r"(modes.fpcr));
#endif
}

}  // namespace zev_emu

extern "C" __attribute__((visibility("hidden"))) void zev_fiber_trampoline();

namespace zev_emu {

// Makes `context` start `entry(arg)` on the stack whose highest address is `top` when it is
// first switched to. `entry` must never return.
inline void prepare_fiber(FiberContext& context, void* top, void (*entry)(void*), void* arg) {
  const auto end = reinterpret_cast<uintptr_t>(top) & ~uintptr_t{15};
  const auto trampoline = reinterpret_cast<uintptr_t>(&zev_fiber_trampoline);
  const auto fn = reinterpret_cast<uintptr_t>(entry);
  const auto value = reinterpret_cast<uintptr_t>(arg);
#if defined(__x86_64__)
  // r15, r14, r13 (entry), r12 (argument), rbx, rbp (0: the end of frame-pointer chains), and
  // the return address; after the switch's return the stack pointer is `end`, 16-byte aligned.
  const uintptr_t frame[7] = {0, 0, fn, value, 0, 0, trampoline};
  auto* sp = reinterpret_cast<uintptr_t*>(end) - 7;
  std::memcpy(sp, frame, sizeof frame);
#else
  // x19 (argument), x20 (entry), x21 to x28, x29 (0), x30 (trampoline), d8 to d15.
  uintptr_t frame[20] = {};
  frame[0] = value;
  frame[1] = fn;
  frame[11] = trampoline;
  auto* sp = reinterpret_cast<uintptr_t*>(end) - 20;
  std::memcpy(sp, frame, sizeof frame);
#endif
  context.sp = sp;
}

}  // namespace zev_emu

extern "C" {
// Saves the running context in `from` and continues `to`; returns when something switches back
// to `from`.
__attribute__((visibility("hidden"))) void zev_fiber_switch(zev_emu::FiberContext* from,
                                                            zev_emu::FiberContext* to);
// Continues `to`; `from`, the running context, has finished and is not saved.
[[noreturn]] __attribute__((visibility("hidden"))) void zev_fiber_leave(zev_emu::FiberContext* from,
                                                                       zev_emu::FiberContext* to);
// Saves the running context in `from` and continues `to` by calling zev_fiber_unwound() as if
// from the point where `to` left off, so that `to`'s frames unwind from there.
__attribute__((visibility("hidden"))) void zev_fiber_switch_unwinding(zev_emu::FiberContext* from,
                                                                      zev_emu::FiberContext* to);
// Defined by the scheduler: throws what makes the fiber's frames unwind.
[[noreturn]] __attribute__((visibility("hidden"))) void zev_fiber_unwound();
}

#endif
