; RUN: %opt -passes=zev-metering -S %s | %FileCheck %s
target triple = "aarch64-unknown-linux-gnu"

; A leaf commit built for ARMv8.2-A: the budget's subtraction is an `ldadd` of the negated
; pending fuel (which the code keeps negated) with its test (`cmn`, `b.lt`) in one inline assembly,
; the signature's fold a plain relaxed atomic operation: single LSE instructions, no call is
; added. Both counters are reached from one address: the budget's, passed on by an empty inline
; assembly, and 8 bytes after it.
; CHECK-LABEL: define i64 @leaf_lse(
; CHECK-NOT:   call
; CHECK:       [[BUDGET:%[0-9]+]] = call i64* asm "", "=r,0"(i64* @__zev_fuel_remaining)
; CHECK-NEXT:  [[BYTES:%[0-9]+]] = bitcast i64* [[BUDGET]] to i8*
; CHECK-NEXT:  [[AFTER:%[0-9]+]] = getelementptr inbounds i8, i8* [[BYTES]], i64 8
; CHECK-NEXT:  [[SIGNATURE:%[0-9]+]] = bitcast i8* [[AFTER]] to i64*
; CHECK-NOT:   {{ call }}
; CHECK:       callbr void asm sideeffect "ldadd $1, x16, [$0]\0A\09cmn x16, $1\0A\09b.lt ${2:l}", "r,r,i,~{x16},~{cc},~{memory}"(i64* [[BUDGET]], i64 %{{.*}},
; CHECK:       atomicrmw xor i64* [[SIGNATURE]], i64 %{{.*}} monotonic
; The two stores that clear the thread-locals are adjacent: one `stp xzr, xzr`.
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators{{(, i64 0, i64 0\))?}}, align
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  ret i64 %y
define i64 @leaf_lse(i64 %x) #0 {
  %y = mul i64 %x, %x
  ret i64 %y
}

; The same built for v8.0 with outlined atomics: exclusive load/store loops, still no call.
; CHECK-LABEL: define i64 @leaf_v80(
; CHECK-NOT:   atomicrmw
; CHECK:       call { i64, i64, i32 } asm sideeffect "1:\0A\09ldxr $0, [$3]\0A\09sub
; CHECK:       call { i64, i32 } asm sideeffect "1:\0A\09ldxr $0, [$2]\0A\09eor
; CHECK-NOT:   atomicrmw
; CHECK:       ret i64 %y
define i64 @leaf_v80(i64 %x) #1 {
  %y = mul i64 %x, %x
  ret i64 %y
}

attributes #0 = { "target-features"="+neon,+outline-atomics,+v8.2a" }
attributes #1 = { "target-features"="+neon,+outline-atomics,+v8a" }
