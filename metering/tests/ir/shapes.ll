; RUN: %opt -passes=zev-metering -mtriple=x86_64-linux-gnu -S %s | %FileCheck %s --check-prefixes=CHECK,X86
; RUN: %opt -passes=zev-metering -mtriple=aarch64-linux-gnu -S %s | %FileCheck %s --check-prefixes=CHECK,A64
;
; The checks name pointers by their target only (`{{.*}}@g`), so that they hold for typed and for
; opaque pointers alike.
; The shapes the optimised placement treats specially, for both targets. (On AArch64 the
; pending fuel is kept negated: the steps add the negated counts.)
declare i64 @ext(i64)
declare void @may_throw(i64)
declare i32 @__gxx_personality_v0(...)

; A critical edge: entry -> join also leaves from a block with two successors and enters a block
; with two predecessors; it gets a block of its own, whose step is the literal charge of its path.
; CHECK-LABEL: define i64 @critical(
; CHECK:       br i1 %c, label %then, label %[[EDGE:.*crit_edge]]
; CHECK:       [[EDGE]]:
; CHECK:       join:
; X86:         %zev.fuel.0 = phi i64 [ 4, %then ], [ 2, %[[EDGE]] ]
; A64:         %zev.fuel.0 = phi i64 [ -4, %then ], [ -2, %[[EDGE]] ]
; CHECK-NOT:   __commit_tls
; CHECK:       ret i64 %r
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

; Two invokes that share a landing pad: neither edge into the pad can be split, so every block
; around it is exact and the pending delta is written back before each invoke.
; CHECK-LABEL: define void @shared_pad(
; CHECK:       add i64 %{{.*}}, 1
; CHECK-NEXT:  store i64 %{{.*}}@__thread_local_accumulators{{(, i64 0, i64 0\))?}}, align
; CHECK:       store i64 %{{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  invoke void @may_throw(i64 %a)
; CHECK:       next:
; CHECK:       add i64 %{{.*}}, 2
; CHECK-NEXT:  store i64 %{{.*}}@__thread_local_accumulators{{(, i64 0, i64 0\))?}}, align
; CHECK:       store i64 %{{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  invoke void @may_throw(i64 %b)
; CHECK:       pad:
; CHECK-NEXT:  landingpad
; CHECK:       add i64 %{{.*}}, 2
; CHECK:       store i64 %{{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  resume
define void @shared_pad(i64 %a) personality i32 (...)* @__gxx_personality_v0 {
entry:
  invoke void @may_throw(i64 %a) to label %next unwind label %pad
next:
  %b = add i64 %a, 1
  invoke void @may_throw(i64 %b) to label %done unwind label %pad
done:
  ret void
pad:
  %lp = landingpad { i8*, i32 } cleanup
  resume { i8*, i32 } %lp
}

; A counted loop: charged once before it from its trip count, nothing inside it.
; CHECK-LABEL: define i64 @counted(
; CHECK:       ph:
; X86-NEXT:    mul i64 %n, 6
; A64-NEXT:    mul i64 %n, -6
; CHECK-NEXT:  trunc i64 %n to i1
; X86-NEXT:    load i64, {{.*}}@zev.sig
; CHECK-NEXT:  select i1 %{{.*}}, i64 {{%.*|-?[0-9]+}}, i64 0
; CHECK-NEXT:  br label %loop
; CHECK:       loop:
; CHECK-NOT:   zev
; CHECK:       br i1 %more, label %loop, label %exit
define i64 @counted(i64* %p, i64 %n) {
entry:
  %empty = icmp eq i64 %n, 0
  br i1 %empty, label %exit, label %ph
ph:
  br label %loop
loop:
  %i = phi i64 [ 0, %ph ], [ %i1, %loop ]
  %s = phi i64 [ 0, %ph ], [ %s1, %loop ]
  %q = getelementptr inbounds i64, i64* %p, i64 %i
  %v = load i64, i64* %q
  %s1 = add i64 %s, %v
  %i1 = add nuw i64 %i, 1
  %more = icmp ult i64 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  %r = phi i64 [ 0, %entry ], [ %s1, %loop ]
  ret i64 %r
}

; The same loop as the optimiser often leaves it, without a preheader: the test that skips it
; branches straight into it. It gets a preheader on that edge, at the end of the function (the
; other blocks keep their numbers, and so their constants), and is charged there.
; CHECK-LABEL: define i64 @counted_no_preheader(
; CHECK:       br i1 %empty, label %exit, label %[[PRE:.*]]
; CHECK:       loop:
; CHECK-NOT:   zev
; CHECK:       br i1 %more, label %loop, label %exit
; CHECK:       [[PRE]]:
; X86-NEXT:    mul i64 %n, 6
; A64-NEXT:    mul i64 %n, -6
; CHECK:       br label %loop
define i64 @counted_no_preheader(i64* %p, i64 %n) {
entry:
  %empty = icmp eq i64 %n, 0
  br i1 %empty, label %exit, label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i1, %loop ]
  %s = phi i64 [ 0, %entry ], [ %s1, %loop ]
  %q = getelementptr inbounds i64, i64* %p, i64 %i
  %v = load i64, i64* %q
  %s1 = add i64 %s, %v
  %i1 = add nuw i64 %i, 1
  %more = icmp ult i64 %i1, %n
  br i1 %more, label %loop, label %exit
exit:
  %r = phi i64 [ 0, %entry ], [ %s1, %loop ]
  ret i64 %r
}

; Two blocks into one (a branch inside a loop whose trip count is unknown, as in a heap's
; sift-down): each arm takes its step at its head, for its own executions; the edge from it into
; the join is as frequent, and a step there would go at the arm's end, where a clean-up of code
; generation could merge the two into one of PHI-chosen constants.
; CHECK-LABEL: define i64 @two_into_one(
; CHECK:       then:
; CHECK-NEXT:  [[T:%[0-9]+]] = freeze i64 %zev.fuel.0
; X86-NEXT:    add i64 [[T]], 9
; A64-NEXT:    add i64 [[T]], -9
; CHECK:       %a = mul i64 %x, %y
; CHECK:       br label %join
; CHECK:       else:
; CHECK-NEXT:  [[E:%[0-9]+]] = freeze i64 %zev.fuel.0
; X86-NEXT:    add i64 [[E]], 10
; A64-NEXT:    add i64 [[E]], -10
; CHECK:       %b = sub i64 %x, %y
; CHECK:       br label %join
define i64 @two_into_one(i64* %p, i64 %y) {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %i1, %join ]
  %q = getelementptr inbounds i64, i64* %p, i64 %i
  %x = load i64, i64* %q
  %c = icmp ult i64 %x, %y
  br i1 %c, label %then, label %else
then:
  %a = mul i64 %x, %y
  %a1 = add i64 %a, 3
  br label %join
else:
  %b = sub i64 %x, %y
  %b1 = shl i64 %b, 2
  %b2 = or i64 %b1, 1
  br label %join
join:
  %r = phi i64 [ %a1, %then ], [ %b2, %else ]
  %i1 = add i64 %r, %i
  %more = icmp ne i64 %r, 0
  br i1 %more, label %loop, label %exit
exit:
  ret i64 %i1
}

; A self-loop whose trip count is unknown (a scan for a zero), in no other loop: the step goes
; on its split back edge.
; CHECK-LABEL: @scan(
; CHECK:       br i1 %zero, label %exit, label %[[BACK:loop.loop_crit_edge]]
; CHECK:       [[BACK]]:
; X86:         add i64 %{{.*}}, 4
; A64:         add i64 %{{.*}}, -4
; CHECK:       br label %loop
define i64* @scan(i64* %p) {
entry:
  br label %loop
loop:
  %q = phi i64* [ %p, %entry ], [ %q1, %loop ]
  %v = load i64, i64* %q
  %q1 = getelementptr inbounds i64, i64* %q, i64 1
  %zero = icmp eq i64 %v, 0
  br i1 %zero, label %exit, label %loop
exit:
  ret i64* %q
}

; The same scan inside a loop that passes the scanned pointer on (a partition's scan): the scan's
; trips are charged where the outer loop is left, from how far the pointer moved in 8-byte units
; (and the outer loop's turns, which move it one unit more each, are charged one scan block less
; each); nothing is added on the scan's own back edge, which stays as it was.
; CHECK-LABEL: @scans(
; CHECK:       scan:
; CHECK-NOT:   zev
; CHECK:       br i1 %small, label %scan, label %after
; CHECK:       exit:
; CHECK:       [[AT:%.*]] = ptrtoint i64* %q to i64
; CHECK-NEXT:  [[FROM:%.*]] = ptrtoint i64* %p to i64
; CHECK-NEXT:  [[MOVED:%.*]] = sub i64 [[AT]], [[FROM]]
; CHECK-NEXT:  [[UNITS:%.*]] = ashr i64 [[MOVED]], 3
; X86-NEXT:    mul i64 [[UNITS]], 4
; A64-NEXT:    mul i64 [[UNITS]], -4
; CHECK:       trunc i64 [[UNITS]] to i1
; CHECK:       ret i64* %q
define i64* @scans(i64* %p, i64* %end, i64 %pivot) {
entry:
  br label %turn
turn:
  %first = phi i64* [ %p, %entry ], [ %next, %latch ]
  br label %scan
scan:
  %q = phi i64* [ %first, %turn ], [ %q1, %scan ]
  %v = load i64, i64* %q
  %q1 = getelementptr inbounds i64, i64* %q, i64 1
  %small = icmp ult i64 %v, %pivot
  br i1 %small, label %scan, label %after
after:
  %done = icmp uge i64* %q, %end
  br i1 %done, label %exit, label %latch
latch:
  store i64 %pivot, i64* %q
  %next = getelementptr inbounds i64, i64* %q, i64 1
  br label %turn
exit:
  ret i64* %q
}

; A closing tail call: the commit goes before the call, which stays a tail call.
; CHECK-LABEL: define i64 @closing(
; X86:         callbr void asm sideeffect "lock subq {{.*}}@__zev_fuel_remaining
; X86:         atomicrmw xor {{.*}}@__zev_runtime_signature
; A64:         [[BUDGET:%[0-9]+]] = call i64* asm "", "=r,0"(i64* @__zev_fuel_remaining)
; A64:         callbr void asm sideeffect "ldadd $1, x16, [$0]{{.*}}cmn x16, $1{{.*}}"(i64* [[BUDGET]], i64
; A64:         atomicrmw xor
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators{{(, i64 0, i64 0\))?}}, align
; CHECK-NEXT:  store i64 0, {{.*}}@__thread_local_accumulators, i64 0, i64 1)
; CHECK-NEXT:  %r = tail call i64 @ext(i64 %y)
; CHECK-NEXT:  ret i64 %r
define i64 @closing(i64 %x) {
  %y = mul i64 %x, 7
  %r = tail call i64 @ext(i64 %y)
  ret i64 %r
}
