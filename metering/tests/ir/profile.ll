; RUN: %opt -passes=zev-metering-profile -S %s | %FileCheck %s
target triple = "x86_64-unknown-linux-gnu"

declare void @g()

; Every function has a record in the section zev_profile: its fuel, then its name's place.
; CHECK: @zev.profile.name = private unnamed_addr constant [10 x i8] c"two_calls\00"
; CHECK: @zev.profile = private global { i64, i64 } { i64 0, i64 sub (i64 ptrtoint ([10 x i8]* @zev.profile.name to i64), i64 ptrtoint (i64* getelementptr inbounds ({ i64, i64 }, { i64, i64 }* @zev.profile, i32 0, i32 1) to i64)) }, section "zev_profile", align 8
; CHECK: @llvm.compiler.used = {{.*}}@zev.profile

; The pending fuel goes into the record wherever it goes into the thread-locals: before the first
; call (the entry block's 3); not before the second, where nothing was charged since; and at the
; commit, before the budget's test (the block %more, 1).
; CHECK-LABEL: define i64 @two_calls(
; CHECK:       atomicrmw add {{.*}}@zev.profile, i32 0, i32 0), i64 3 monotonic
; CHECK-NEXT:  load i64, {{.*}}@__thread_local_accumulators
; CHECK:       call void @g()
; CHECK-NOT:   atomicrmw add
; CHECK:       call void @g()
; CHECK:       atomicrmw add {{.*}}@zev.profile, i32 0, i32 0), i64 %
; CHECK-NOT:   call void @g()
; CHECK:       asm sideeffect "lock subq
define i64 @two_calls(i64 %x, i1 %c) {
entry:
  call void @g()
  call void @g()
  br i1 %c, label %more, label %done
more:
  %y = mul i64 %x, %x
  br label %done
done:
  %r = phi i64 [ %x, %entry ], [ %y, %more ]
  ret i64 %r
}

; A callee that takes its caller's pending delta (a local function): the caller counts its part in
; its own record at the call, the callee only what its own blocks charged.
; CHECK-LABEL: define internal i64 @twice(i64 %x, i64 %zev.fuel.in, i64 %zev.sig.in)
; CHECK:       atomicrmw add {{.*}}@zev.profile.{{[0-9]+}}, i32 0, i32 0), i64 2 monotonic
; CHECK-NOT:   atomicrmw add {{.*}}@zev.profile
; CHECK:       ret i64 %y
define internal i64 @twice(i64 %x) {
  call void @g()
  %y = shl i64 %x, 1
  ret i64 %y
}

; CHECK-LABEL: define i64 @calls_twice(
; CHECK:       atomicrmw add {{.*}}@zev.profile.{{[0-9]+}}, i32 0, i32 0), i64 2 monotonic
; CHECK-NEXT:  %r = call i64 @twice(i64 %a, i64 2,
define i64 @calls_twice(i64 %x) {
  %a = add i64 %x, 1
  %r = call i64 @twice(i64 %a)
  ret i64 %r
}
