// The fibers' context switch, x86-64 and AArch64 (see fiber_switch.hpp for what each saves).
//
// A fiber that is not running has, at its saved stack pointer, the preserved registers and the
// address to go on at; switching pops them there and returns into it. A fiber that has not yet
// run has a frame made by prepare_fiber (fiber_switch.hpp), whose return address is the
// trampoline: it calls the entry with the argument that the frame put in a preserved register.
#include "core/fiber_switch.hpp"

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the emulator's fibers have a context switch for x86-64 and AArch64 only"
#endif

#if defined(__x86_64__)
// rdi: from, rsi: to. FiberContext: sp at 0.
#define ZEV_FIBER_SAVE \
  "  pushq %rbp\n"     \
  "  pushq %rbx\n"     \
  "  pushq %r12\n"     \
  "  pushq %r13\n"     \
  "  pushq %r14\n"     \
  "  pushq %r15\n"     \
  "  movq %rsp, (%rdi)\n"
#define ZEV_FIBER_RESTORE \
  "  movq (%rsi), %rsp\n" \
  "  popq %r15\n"         \
  "  popq %r14\n"         \
  "  popq %r13\n"         \
  "  popq %r12\n"         \
  "  popq %rbx\n"         \
  "  popq %rbp\n"
// Goes on where `to` left off with an indirect jump, not a return: the return predictor expects
// the caller of this switch, but `to` often waits at another call (the other __syncthreads of a
// loop), while the indirect predictor learns the target that recurs.
#define ZEV_FIBER_RETURN \
  "  popq %rcx\n"        \
  "  jmpq *%rcx\n"

asm(".text\n"
    ".globl zev_fiber_switch\n"
    ".hidden zev_fiber_switch\n"
    ".type zev_fiber_switch, @function\n"
    ".p2align 4\n"
    "zev_fiber_switch:\n" ZEV_FIBER_SAVE ZEV_FIBER_RESTORE ZEV_FIBER_RETURN
    ".size zev_fiber_switch, .-zev_fiber_switch\n"

    ".globl zev_fiber_leave\n"
    ".hidden zev_fiber_leave\n"
    ".type zev_fiber_leave, @function\n"
    ".p2align 4\n"
    "zev_fiber_leave:\n" ZEV_FIBER_RESTORE ZEV_FIBER_RETURN
    ".size zev_fiber_leave, .-zev_fiber_leave\n"

    ".globl zev_fiber_switch_unwinding\n"
    ".hidden zev_fiber_switch_unwinding\n"
    ".type zev_fiber_switch_unwinding, @function\n"
    ".p2align 4\n"
    "zev_fiber_switch_unwinding:\n" ZEV_FIBER_SAVE ZEV_FIBER_RESTORE
    // The return address on the stack is where the fiber left off: zev_fiber_unwound is
    // entered as if called from there.
    "  jmp zev_fiber_unwound\n"
    ".size zev_fiber_switch_unwinding, .-zev_fiber_switch_unwinding\n"

    // r12: the argument, r13: the entry; the stack pointer is 16-byte aligned here.
    ".globl zev_fiber_trampoline\n"
    ".hidden zev_fiber_trampoline\n"
    ".type zev_fiber_trampoline, @function\n"
    ".p2align 4\n"
    "zev_fiber_trampoline:\n"
    "  .cfi_startproc\n"
    "  .cfi_undefined rip\n"
    "  movq %r12, %rdi\n"
    "  callq *%r13\n"
    "  ud2\n"
    "  .cfi_endproc\n"
    ".size zev_fiber_trampoline, .-zev_fiber_trampoline\n");

#else  // AArch64: x0: from, x1: to. FiberContext: sp at 0.
#define ZEV_FIBER_SAVE                 \
  "  sub sp, sp, #160\n"               \
  "  stp x19, x20, [sp, #0]\n"         \
  "  stp x21, x22, [sp, #16]\n"        \
  "  stp x23, x24, [sp, #32]\n"        \
  "  stp x25, x26, [sp, #48]\n"        \
  "  stp x27, x28, [sp, #64]\n"        \
  "  stp x29, x30, [sp, #80]\n"        \
  "  stp d8, d9, [sp, #96]\n"          \
  "  stp d10, d11, [sp, #112]\n"       \
  "  stp d12, d13, [sp, #128]\n"       \
  "  stp d14, d15, [sp, #144]\n"       \
  "  mov x9, sp\n"                     \
  "  str x9, [x0]\n"
#define ZEV_FIBER_RESTORE              \
  "  ldr x9, [x1]\n"                   \
  "  mov sp, x9\n"                     \
  "  ldp x19, x20, [sp, #0]\n"         \
  "  ldp x21, x22, [sp, #16]\n"        \
  "  ldp x23, x24, [sp, #32]\n"        \
  "  ldp x25, x26, [sp, #48]\n"        \
  "  ldp x27, x28, [sp, #64]\n"        \
  "  ldp x29, x30, [sp, #80]\n"        \
  "  ldp d8, d9, [sp, #96]\n"          \
  "  ldp d10, d11, [sp, #112]\n"       \
  "  ldp d12, d13, [sp, #128]\n"       \
  "  ldp d14, d15, [sp, #144]\n"       \
  "  add sp, sp, #160\n"

asm(".text\n"
    ".globl zev_fiber_switch\n"
    ".hidden zev_fiber_switch\n"
    ".type zev_fiber_switch, %function\n"
    ".p2align 4\n"
    "zev_fiber_switch:\n" ZEV_FIBER_SAVE ZEV_FIBER_RESTORE
    "  ret\n"
    ".size zev_fiber_switch, .-zev_fiber_switch\n"

    ".globl zev_fiber_leave\n"
    ".hidden zev_fiber_leave\n"
    ".type zev_fiber_leave, %function\n"
    ".p2align 4\n"
    "zev_fiber_leave:\n" ZEV_FIBER_RESTORE
    "  ret\n"
    ".size zev_fiber_leave, .-zev_fiber_leave\n"

    ".globl zev_fiber_switch_unwinding\n"
    ".hidden zev_fiber_switch_unwinding\n"
    ".type zev_fiber_switch_unwinding, %function\n"
    ".p2align 4\n"
    "zev_fiber_switch_unwinding:\n" ZEV_FIBER_SAVE ZEV_FIBER_RESTORE
    // x30 holds where the fiber left off: zev_fiber_unwound is entered as if called from there.
    "  b zev_fiber_unwound\n"
    ".size zev_fiber_switch_unwinding, .-zev_fiber_switch_unwinding\n"

    // x19: the argument, x20: the entry.
    ".globl zev_fiber_trampoline\n"
    ".hidden zev_fiber_trampoline\n"
    ".type zev_fiber_trampoline, %function\n"
    ".p2align 4\n"
    "zev_fiber_trampoline:\n"
    "  .cfi_startproc\n"
    "  .cfi_undefined x30\n"
    "  mov x0, x19\n"
    "  blr x20\n"
    "  brk #1\n"
    "  .cfi_endproc\n"
    ".size zev_fiber_trampoline, .-zev_fiber_trampoline\n");
#endif
