; RUN: %opt -passes=zev-metering -mtriple=x86_64-linux-gnu -S %s | %FileCheck %s --check-prefixes=CHECK,X86
; RUN: %opt -passes=zev-metering -mtriple=aarch64-linux-gnu -S %s | %FileCheck %s --check-prefixes=CHECK,A64
; RUN: %opt -passes=zev-metering-reference -mtriple=aarch64-linux-gnu -S %s | %FileCheck %s --check-prefix=REF
;
; A callee whose every call the unit holds takes its callers' pending delta in two more
; parameters: the caller passes its delta there instead of writing it back, and the callee's delta
; starts from them. The reference placement changes no signature.
declare void @may_throw(i64)
declare void @stop() noreturn
declare void @note()
declare i32 @__gxx_personality_v0(...)
@last = global i64 0

; REF-NOT:     define {{.*}}i64 %zev.fuel.in

; (On AArch64 the pending fuel is kept negated: the steps add the negated counts.)
;
; A local callee in a loop: the call passes the loop block's charge, the loop writes nothing back;
; the callee starts from it and commits it with its own. (The callees here call a function of
; another unit: a callee that calls nothing that observes gives its delta back instead,
; handback.ll.)
; CHECK-LABEL: define internal i64 @square(i64 %x, i64 %zev.fuel.in, i64 %zev.sig.in)
; CHECK:       [[IN:%[0-9]+]] = freeze i64 %zev.fuel.in
; X86:         add i64 [[IN]], 2
; A64:         add i64 [[IN]], -2
; CHECK:       xor i64 %zev.sig.in,
; CHECK:       load i64, {{.*}}@__thread_local_accumulators
; CHECK:       ret i64 %y
define internal i64 @square(i64 %x) {
  call void @note()
  %y = mul i64 %x, %x
  ret i64 %y
}

; CHECK-LABEL: define i64 @sum_squares(
; CHECK:       loop:
; CHECK-NOT:   store {{.*}}@__thread_local_accumulators
; X86:         %s = call i64 @square(i64 %i, i64 5, i64 {{%[0-9a-z.]+|-?[0-9]+}})
; A64:         %s = call i64 @square(i64 %i, i64 -5, i64 {{%[0-9a-z.]+|-?[0-9]+}})
; CHECK-NOT:   store {{.*}}@__thread_local_accumulators
; CHECK:       br i1 %more, label %loop{{(.loop_crit_edge)?}}, label %exit
define i64 @sum_squares(i64 %n) {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i1, %loop ]
  %t = phi i64 [ 0, %entry ], [ %t1, %loop ]
  %s = call i64 @square(i64 %i)
  %t1 = add i64 %t, %s
  %i1 = add i64 %i, 1
  %more = icmp ult i64 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  ret i64 %t1
}

; A callee whose address is taken keeps its signature; its call writes back as before.
; CHECK-LABEL: define internal i64 @taken(i64 %x)
define internal i64 @taken(i64 %x) {
  %y = add i64 %x, 3
  ret i64 %y
}

@table = global i64 (i64)* @taken

; CHECK-LABEL: define i64 @calls_taken(
; CHECK:       store i64 %{{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  %r = call i64 @taken(i64 %y)
define i64 @calls_taken(i64 %x) {
  %y = mul i64 %x, 7
  %r = call i64 @taken(i64 %y)
  ret i64 %r
}

; A callee that may unwind: what it received is in the thread-locals before the call that may
; unwind (written back with its own charge), and before its `resume`; the caller's invoke passes
; its delta, and its landing pad starts from nothing pending.
; CHECK-LABEL: define internal void @unwinds(i64 %a, i64 %zev.fuel.in, i64 %zev.sig.in) personality
; CHECK:       [[IN:%[0-9]+]] = freeze i64 %zev.fuel.in
; X86:         [[F:%[0-9]+]] = add i64 [[IN]], 2
; A64:         [[F:%[0-9]+]] = add i64 [[IN]], -2
; X86:         add i64 %{{.*}}, [[F]]
; A64:         [[P:%[0-9]+]] = sub i64 0, [[F]]
; A64:         add i64 %{{.*}}, [[P]]
; CHECK:       store i64 %{{.*}}@__thread_local_accumulators
; CHECK:       store i64 %{{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  invoke void @may_throw(i64 %b)
; CHECK:       pad:
; CHECK:       store i64 %{{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  resume
define internal void @unwinds(i64 %a) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %b = add i64 %a, 1
  invoke void @may_throw(i64 %b) to label %done unwind label %pad
done:
  ret void
pad:
  %lp = landingpad { i8*, i32 } cleanup
  %c = add i64 %a, 2
  store i64 %c, i64* @last
  resume { i8*, i32 } %lp
}

; CHECK-LABEL: define void @calls_unwinds(
; X86:         invoke void @unwinds(i64 %b, i64 2, i64 {{%[0-9]+|-?[0-9]+}})
; A64:         invoke void @unwinds(i64 %b, i64 -2, i64 {{%[0-9]+|-?[0-9]+}})
; CHECK:       pad:
; CHECK-NEXT:  landingpad
; CHECK-NEXT:  cleanup
; CHECK-NOT:   call
; CHECK:       load i64, {{.*}}@__thread_local_accumulators
; CHECK-NEXT:  add i64 %{{[0-9]+}}, 2
; CHECK:       store i64 %{{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  resume
define void @calls_unwinds(i64 %a) personality i32 (...)* @__gxx_personality_v0 {
entry:
  %b = mul i64 %a, 3
  invoke void @unwinds(i64 %b) to label %done unwind label %pad
done:
  ret void
pad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; A noreturn path: the received delta is written back before the call that does not return (as
; it is: every call of the function finds the thread-locals at 0).
; CHECK-LABEL: define internal i64 @checked(i64 %x, i64 %zev.fuel.in, i64 %zev.sig.in)
; CHECK:       [[IN:%[0-9]+]] = freeze i64 %zev.fuel.in
; CHECK:       fail:
; X86-NEXT:    [[F:%[0-9]+]] = add i64 [[IN]], 4
; A64-NEXT:    [[F:%[0-9]+]] = add i64 [[IN]], -4
; X86:         store i64 [[F]], {{.*}}@__thread_local_accumulators, i64 0, i64 0)
; A64:         [[P:%[0-9]+]] = sub i64 0, [[F]]
; A64:         store i64 [[P]], {{.*}}@__thread_local_accumulators, i64 0, i64 0)
; CHECK:       store i64 %{{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  call void @stop()
; CHECK-NEXT:  unreachable
define internal i64 @checked(i64 %x) {
entry:
  %bad = icmp eq i64 %x, 0
  br i1 %bad, label %fail, label %ok
fail:
  call void @stop()
  unreachable
ok:
  %y = udiv i64 100, %x
  ret i64 %y
}

; A closing tail call of such a callee comes after the caller's commit and passes 0.
; CHECK-LABEL: define i64 @closes(
; CHECK:       store i64 0, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  %r = tail call i64 @checked(i64 %y, i64 0, i64 0)
; CHECK-NEXT:  ret i64 %r
define i64 @closes(i64 %x) {
  %y = add i64 %x, 1
  %r = tail call i64 @checked(i64 %y)
  ret i64 %r
}

; Its caller takes the thread-locals in first (the calls in its loop then find them at 0) and
; passes them on with the loop block's charge, which comes in on the loop's entry edge with them
; and on its back edge.
; CHECK-LABEL: define i64 @checks_all(
; CHECK:       [[T:%[0-9]+]] = load i64, {{.*}}@__thread_local_accumulators, i64 0, i64 0)
; X86:         [[F:%[0-9]+]] = add i64 6, [[T]]
; A64:         [[F:%[0-9]+]] = sub i64 -6, [[T]]
; CHECK:       loop:
; X86:         %zev.fuel.0 = phi i64 [ [[F]], %entry ], [ 6, %loop.loop_crit_edge ]
; A64:         %zev.fuel.0 = phi i64 [ [[F]], %entry ], [ -6, %loop.loop_crit_edge ]
; CHECK:       call i64 @checked(i64 %v, i64 %zev.fuel.0, i64 %zev.sig.0)
define i64 @checks_all(i64* %p, i64 %n) {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i1, %loop ]
  %q = getelementptr inbounds i64, i64* %p, i64 %i
  %v = load i64, i64* %q
  %c = call i64 @checked(i64 %v)
  %i1 = add i64 %i, 1
  %more = icmp ult i64 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  ret i64 %i1
}

; A callee whose every call would pass nothing (each follows another call in its block) is left as
; it was: the two registers set to 0 would cost where the write-back of nothing costs nothing.
; CHECK-LABEL: define internal i64 @second(i64 %x)
define internal i64 @second(i64 %x) {
  call void @note()
  %y = add i64 %x, 9
  ret i64 %y
}

; CHECK-LABEL: define i64 @calls_second(
; X86:         %a = call i64 @square(i64 %x, i64 3,
; A64:         %a = call i64 @square(i64 %x, i64 -3,
; CHECK-NEXT:  %b = call i64 @second(i64 %a)
define i64 @calls_second(i64 %x) {
  %a = call i64 @square(i64 %x)
  %b = call i64 @second(i64 %a)
  %c = add i64 %b, 1
  ret i64 %c
}

; A mergeable callee takes the delta too (the unit keeps it as its own copy, internal); an
; exported one does not.
; CHECK-LABEL: define internal i64 @inline_fn(i64 %x, i64 %zev.fuel.in, i64 %zev.sig.in)
define linkonce_odr i64 @inline_fn(i64 %x) {
  call void @note()
  %y = add i64 %x, 5
  ret i64 %y
}
; CHECK-LABEL: define i64 @exported(i64 %x)
define i64 @exported(i64 %x) {
  %y = add i64 %x, 6
  ret i64 %y
}

; Five integer parameters: on x86-64 the two more would go on the stack, so the call writes back;
; AArch64 passes eight in registers.
; X86-LABEL:   define internal i64 @five(i64 %a, i64 %b, i64 %c, i64 %d, i64 %e)
; A64-LABEL:   define internal i64 @five(i64 %a, i64 %b, i64 %c, i64 %d, i64 %e, i64 %zev.fuel.in, i64 %zev.sig.in)
define internal i64 @five(i64 %a, i64 %b, i64 %c, i64 %d, i64 %e) {
  call void @note()
  %s = add i64 %a, %e
  ret i64 %s
}

; CHECK-LABEL: define i64 @calls_all(
; X86:         call i64 @inline_fn(i64 %x, i64 1, i64 {{%[0-9]+|-?[0-9]+}})
; A64:         call i64 @inline_fn(i64 %x, i64 -1, i64 {{%[0-9]+|-?[0-9]+}})
; CHECK:       next:
; CHECK:       store i64 {{[^,]+}}, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  %b = call i64 @exported(i64 %a2)
; CHECK:       last:
; X86:         store i64 %{{.*}}@__thread_local_accumulators, i64 0, i64 1)
; X86-NEXT:    %r = call i64 @five(i64 %b, i64 %b, i64 %b, i64 %b, i64 %b)
; A64-NOT:     store
; A64:         %r = call i64 @five(i64 %b, i64 %b, i64 %b, i64 %b, i64 %b, i64 -2, i64 {{-?[0-9]+}})
define i64 @calls_all(i64 %x) {
entry:
  %a = call i64 @inline_fn(i64 %x)
  br label %next
next:
  %a2 = mul i64 %a, 3
  %b = call i64 @exported(i64 %a2)
  br label %last
last:
  %r = call i64 @five(i64 %b, i64 %b, i64 %b, i64 %b, i64 %b)
  %r1 = add i64 %r, 1
  ret i64 %r1
}
