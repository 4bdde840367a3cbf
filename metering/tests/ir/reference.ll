; RUN: %opt -passes=zev-metering-reference -mtriple=x86_64-linux-gnu -S %s | %FileCheck %s
;
; The reference placement: the literal step through memory in every block that counts, and a call
; of the runtime's commit before each return.

; CHECK-LABEL: define i64 @critical(
; CHECK:       entry:
; CHECK-NEXT:  load i64, {{.*}}@__thread_local_accumulators{{(, i64 0, i64 0\))?}}, align
; CHECK-NEXT:  add i64 %{{.*}}, 2
; CHECK-NEXT:  store i64
; CHECK-NEXT:  load i64, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  xor i64 %{{.*}}, {{-?[0-9]+}}
; CHECK-NEXT:  store i64
; CHECK:       then:
; CHECK-NEXT:  load i64
; CHECK-NEXT:  add i64 %{{.*}}, 2
; CHECK:       join:
; CHECK-NEXT:  phi
; CHECK-NEXT:  call void @__commit_tls()
; CHECK-NEXT:  ret i64 %r
define i64 @critical(i64 %a) {
entry:
  %c = icmp sgt i64 %a, 0
  br i1 %c, label %then, label %join
then:
  %m = mul i64 %a, 3
  %m2 = add i64 %m, 1
  br label %join
join:
  %r = phi i64 [ %m2, %then ], [ 0, %entry ]
  ret i64 %r
}

; Blocks that can only run on into `unreachable` get no step: nothing could see it. A block that
; ends in a call that does not return keeps its step, which the callee may see.
; CHECK-LABEL: define i64 @dead_ends(
; CHECK:       entry:
; CHECK-NEXT:  load i64
; CHECK:       stops:
; CHECK-NEXT:  load i64
; CHECK-NEXT:  add i64 %{{.*}}, 2
; CHECK:       call void @abort()
; CHECK-NEXT:  unreachable
; CHECK:       dead:
; CHECK-NEXT:  %d = mul i64 %a, 5
; CHECK-NEXT:  br label %stuck
; CHECK:       stuck:
; CHECK-NEXT:  %s = add i64 %d, 1
; CHECK-NEXT:  unreachable
; CHECK:       live:
; CHECK-NEXT:  load i64
; CHECK-NEXT:  add i64 %{{.*}}, 1
; CHECK:       call void @__commit_tls()
; CHECK-NEXT:  ret i64 %a
declare void @abort() noreturn nounwind
define i64 @dead_ends(i64 %a) {
entry:
  switch i64 %a, label %live [ i64 0, label %stops
                               i64 1, label %dead ]
stops:
  call void @abort()
  unreachable
dead:
  %d = mul i64 %a, 5
  br label %stuck
stuck:
  %s = add i64 %d, 1
  unreachable
live:
  %l = add i64 %a, 1
  ret i64 %a
}
