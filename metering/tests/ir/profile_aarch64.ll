; RUN: %opt -passes=zev-metering-profile -S %s | %FileCheck %s
target triple = "aarch64-unknown-linux-gnu"

declare void @g()

; Built for v8.0 with outlined atomics, the addition to the function's record is an exclusive
; load/store loop like the commit's updates, not a call of an atomic helper. The function's one
; block charges its 3 before the call; at the commit nothing is pending, so nothing is added.
; CHECK-LABEL: define i64 @f(
; CHECK-NOT:   atomicrmw
; CHECK:       call { i64, i32 } asm sideeffect "1:\0A\09ldxr $0, [$2]\0A\09add $0, $0, $3{{.*}}@zev.profile, i32 0, i32 0), i64 3)
; CHECK:       call void @g()
; CHECK-NOT:   @zev.profile
; CHECK:       ldxr $0, [$3]\0A\09sub
; CHECK-NOT:   @zev.profile
; CHECK:       ret i64
define i64 @f(i64 %x) #0 {
  %y = mul i64 %x, %x
  call void @g()
  %z = add i64 %y, 1
  ret i64 %z
}

attributes #0 = { "target-features"="+neon,+outline-atomics,+v8a" }
