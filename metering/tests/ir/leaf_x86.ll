; RUN: %opt -passes=zev-metering -S %s | %FileCheck %s
target triple = "x86_64-unknown-linux-gnu"
;
; The commit on x86-64. The checks name pointers by their target only (`{{.*}}@g`), so that they
; hold for typed and for opaque pointers alike.

declare i64 @ext(i64)

; A leaf whose one block charges: the pending fuel is known to be at least 1, so neither the fuel
; nor the signature is tested. The budget's subtraction is a locked `sub` and a jump on its sign
; to the report, which hands the thread-locals the pending values and is reached by a tail call;
; no call on the common path. The signature constant is read-only data (the exclusive-or takes
; it as a memory operand).
; CHECK-LABEL: define i64 @leaf(
; CHECK:       [[C:%.*]] = load i64, {{.*}}@zev.sig
; CHECK-NOT:   call
; CHECK-NOT:   icmp
; CHECK:       [[F:%.*]] = add i64 %{{.*}}, 1
; CHECK:       [[S:%.*]] = xor i64 %{{.*}}, [[C]]
; CHECK-NEXT:  callbr void asm sideeffect "lock subq $1, $0\0A\09jl ${2:l}", {{.*}}@__zev_fuel_remaining, i64 [[F]], {{.*}}blockaddress(@leaf, %[[REPORT:[0-9]+]]))
; CHECK-NEXT:  to label %[[CONT:[0-9]+]] [label %[[REPORT]]]
; CHECK:       [[REPORT]]:
; CHECK-NEXT:  store i64 [[F]], {{.*}}@__thread_local_accumulators{{(, i64 0, i64 0\))?}}, align
; CHECK-NEXT:  store i64 [[S]], {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  [[E:%.*]] = tail call i64 {{.*}}@__zev_fuel_exhausted
; CHECK-NEXT:  ret i64 [[E]]
; CHECK:       [[CONT]]:
; CHECK-NEXT:  atomicrmw xor {{.*}}@__zev_runtime_signature, i64 [[S]] monotonic
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators{{(, i64 0, i64 0\))?}}, align
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  ret i64 %y
define i64 @leaf(i64 %x) {
  %y = mul i64 %x, %x
  ret i64 %y
}

; After a call nothing is known to be pending: the commit tests the fuel before it touches the
; budget, and the signature before it folds it.
; CHECK-LABEL: define i64 @after_call(
; CHECK:       call i64 @ext(i64 %x)
; CHECK:       [[F:%.*]] = load i64, {{.*}}@__thread_local_accumulators{{(, i64 0, i64 0\))?}}, align
; CHECK-NEXT:  [[S:%.*]] = load i64, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  [[ANY:%.*]] = icmp sgt i64 [[F]], 0
; CHECK-NEXT:  br i1 [[ANY]], label %[[BUDGET:[0-9]+]], label %[[FOLD:[0-9]+]]
; CHECK:       [[BUDGET]]:
; CHECK-NEXT:  callbr void asm sideeffect "lock subq {{.*}}@__zev_fuel_remaining, i64 [[F]]
; CHECK:       [[FOLD]]:
; CHECK-NEXT:  [[NZ:%.*]] = icmp ne i64 [[S]], 0
; CHECK-NEXT:  br i1 [[NZ]], label %[[XOR:[0-9]+]], label %[[CLEAR:[0-9]+]]
; CHECK:       [[XOR]]:
; CHECK-NEXT:  atomicrmw xor {{.*}}@__zev_runtime_signature, i64 [[S]] monotonic
; CHECK:       [[CLEAR]]:
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators{{(, i64 0, i64 0\))?}}, align
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  ret i64 %s
define i64 @after_call(i64 %x) {
  %r = call i64 @ext(i64 %x)
  %s = add i64 %r, 1
  ret i64 %s
}
