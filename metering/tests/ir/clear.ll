; RUN: %opt -passes=zev-metering -mtriple=x86_64-linux-gnu -S %s | %FileCheck %s --check-prefixes=CHECK,X86
; RUN: %opt -passes=zev-metering -mtriple=aarch64-linux-gnu -S %s | %FileCheck %s --check-prefixes=CHECK,A64
; RUN: %opt -passes=zev-metering-reference -mtriple=x86_64-linux-gnu -S %s | %FileCheck %s --check-prefix=REF
;
; Where the thread-locals are known to hold 0 a commit takes the pending delta alone and leaves
; them as they are, and a write-back stores the delta. They hold 0 after a call that returns from
; a function of the unit, in a callee every call of which passes its delta from such a point,
; and after a take-in; a call of anything else, an unwind and a closing jump into the C library
; leave them unknown. The reference placement reads them at every step.
declare void @external(i64)
declare i32 @printf(i8*, ...)
declare i32 @__gxx_personality_v0(...)
@fmt = constant [3 x i8] c"%d\00"

; REF: define i64 @hot_loop(
; REF: load i64, {{.*}}@__thread_local_accumulators

; A callee that every call enters with the thread-locals at 0: its commits never read them (the
; only access left is the report of an exhausted budget, which stores them). It calls a leaf,
; which gives its delta back (handback.ll), and commits that right after the call.
; CHECK-LABEL: define internal i64 @leaf(i64 %x, i64 %zev.fuel.in, i64 %zev.sig.in)
; CHECK-NOT:   load i64, {{.*}}@__thread_local_accumulators
; CHECK-NOT:   store i64 0, {{.*}}@__thread_local_accumulators
; CHECK:       call { i64, i64, i64 } @inner(
; CHECK-NOT:   load i64, {{.*}}@__thread_local_accumulators
; CHECK-NOT:   store i64 0, {{.*}}@__thread_local_accumulators
; CHECK:       ret i64 %y
define internal i64 @inner(i64 %x) {
  %y = xor i64 %x, 7
  ret i64 %y
}
define internal i64 @leaf(i64 %x) {
  %w = mul i64 %x, %x
  %y = call i64 @inner(i64 %w)
  ret i64 %y
}

; The caller calls it in a loop with a rare call of another unit among its calls: it takes the
; thread-locals in at its entry and after that call, and writes back before it without reading
; them. Being exported, it commits in full. On AArch64 the constants of the loop's steps are made
; once on entry, out of code generation's sight, so that they are kept in registers across the
; calls rather than built again after each.
; CHECK-LABEL: define i64 @hot_loop(
; CHECK:       entry:
; A64-NEXT:    call i64 asm "", "=r,0"(i64
; X86-NOT:     asm
; CHECK:       [[TF:%[0-9]+]] = load i64, {{.*}}@__thread_local_accumulators, i64 0, i64 0)
; CHECK-NEXT:  [[TS:%[0-9]+]] = load i64, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators, i64 0, i64 0)
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK:       call i64 @leaf(i64 %i,
; CHECK:       rare:
; CHECK-NOT:   load i64, {{.*}}@__thread_local_accumulators
; CHECK:       store i64 {{[^,]+}}, {{.*}}@__thread_local_accumulators, i64 0, i64 0)
; CHECK-NEXT:  store i64 {{[^,]+}}, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  call void @external(i64 %s)
; CHECK-NEXT:  load i64, {{.*}}@__thread_local_accumulators, i64 0, i64 0)
; CHECK-NEXT:  load i64, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators, i64 0, i64 0)
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK:       exit:
; CHECK:       load i64, {{.*}}@__thread_local_accumulators
; CHECK:       ret i64 %s
define i64 @hot_loop(i64 %n) {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i1, %next ]
  %s = call i64 @leaf(i64 %i)
  %r = and i64 %s, 1023
  %is_rare = icmp eq i64 %r, 0
  br i1 %is_rare, label %rare, label %next, !prof !0
rare:
  call void @external(i64 %s)
  br label %next
next:
  %i1 = add i64 %i, 1
  %more = icmp ult i64 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  ret i64 %s
}

; A hidden function that returns right after calling one of the unit: its commit finds the
; thread-locals at 0 (the callee committed), though its own entry is unknown.
; CHECK-LABEL: define hidden i64 @wraps(
; CHECK:       call i64 @helper(
; CHECK-NOT:   load i64, {{.*}}@__thread_local_accumulators
; CHECK:       ret i64 %r
define internal i64 @helper(i64 %x) {
  call void @external(i64 %x)
  %y = add i64 %x, 3
  ret i64 %y
}
define hidden i64 @wraps(i64 %x) {
  %y = mul i64 %x, 5
  %r = call i64 @helper(i64 %y)
  %z = call i64 @helper(i64 %r)
  ret i64 %r
}

; After a call of a function that ends in a closing jump into the C library the thread-locals are
; unknown: the commit reads them.
; CHECK-LABEL: define hidden i32 @after_jump(
; CHECK:       call i32 @jumps_out(
; CHECK-NEXT:  load i64, {{.*}}@__thread_local_accumulators
define internal i32 @jumps_out(i32 %v) {
  %r = tail call i32 (i8*, ...) @printf(i8* getelementptr ([3 x i8], [3 x i8]* @fmt, i64 0, i64 0), i32 %v)
  ret i32 %r
}
define hidden i32 @after_jump(i32 %v) {
  %w = add i32 %v, 1
  %r = call i32 @jumps_out(i32 %w)
  ret i32 %r
}

; A function of the unit that returns twice: the second time it comes back from a jump, so after
; its call the thread-locals are unknown.
; CHECK-LABEL: define hidden i64 @after_twice(
; CHECK:       call i64 @twice(
; CHECK-NEXT:  load i64, {{.*}}@__thread_local_accumulators
define internal i64 @twice(i64 %x) returns_twice {
  %y = add i64 %x, 1
  ret i64 %y
}
define hidden i64 @after_twice(i64 %x) {
  %y = mul i64 %x, 3
  %r = call i64 @twice(i64 %y) returns_twice
  ret i64 %r
}

; An invoke of a function of the unit: at 0 on its normal edge, unknown at the landing pad (the
; write-back before `resume` reads them).
; CHECK-LABEL: define hidden void @unwinding(
; CHECK:       ok:
; CHECK-NOT:   load i64, {{.*}}@__thread_local_accumulators
; CHECK:       ret void
; CHECK:       pad:
; CHECK:       load i64, {{.*}}@__thread_local_accumulators
; CHECK:       resume
define internal void @throws(i64 %x) personality i32 (...)* @__gxx_personality_v0 {
  call void @external(i64 %x)
  ret void
}
define hidden void @unwinding(i64 %x) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %y = add i64 %x, 1
  invoke void @throws(i64 %y) to label %ok unwind label %pad
ok:
  ret void
pad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

!0 = !{!"branch_weights", i32 1, i32 1000}
