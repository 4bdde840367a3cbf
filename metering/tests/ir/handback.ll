; RUN: %opt -passes=zev-metering -mtriple=x86_64-linux-gnu -S %s | %FileCheck %s --check-prefixes=CHECK,X86
; RUN: %opt -passes=zev-metering -mtriple=aarch64-linux-gnu -S %s | %FileCheck %s --check-prefixes=CHECK,A64
; RUN: %opt -passes=zev-metering-reference -mtriple=aarch64-linux-gnu -S %s | %FileCheck %s --check-prefix=REF
; RUN: %opt -passes=zev-metering-profile -mtriple=x86_64-linux-gnu -S %s | %FileCheck %s --check-prefix=PROF
;
; A function of the unit that calls nothing that observes gives its pending delta back to its
; callers in two more fields of its result, and touches neither the thread-locals nor the
; counters; each caller commits it, with its own pending delta, right after the call. The
; reference placement changes no signature.
declare void @ext(i64)
declare double @sqrt(double)

; REF-NOT:     {{{ i64, i64}}

; A leaf whose every return charges the same: its callers add the constant themselves, and it
; leaves the two fields unset.
; CHECK-LABEL: define internal { i64, i64, i64 } @square(i64 %x)
; CHECK-NOT:   @__thread_local_accumulators
; CHECK-NOT:   @__zev_
; CHECK:       ret { i64, i64, i64 } %{{[0-9]+}}
; PROF-LABEL:  define internal { i64, i64, i64 } @square(i64 %x)
; PROF:        atomicrmw add {{.*}}@zev.profile{{.*}}, i64 1 monotonic
; PROF:        ret { i64, i64, i64 }
define internal i64 @square(i64 %x) {
  %y = mul i64 %x, %x
  ret i64 %y
}

; Its caller, in a loop: nothing is written back around the call, the commit follows it (the
; thread-locals, unknown on entry of an exported function, are taken in there), and the loop
; block's charge goes into it with the callee's.
; CHECK-LABEL: define i64 @sum_squares(
; CHECK:       loop:
; CHECK-NOT:   store {{.*}}@__thread_local_accumulators
; CHECK:       [[R:%[0-9]+]] = call { i64, i64, i64 } @square(i64 %i)
; CHECK-NOT:   extractvalue { i64, i64, i64 } [[R]], 1
; X86:         callbr void asm sideeffect "lock subq
; A64:         callbr void asm sideeffect "ldadd
; CHECK:       %s = extractvalue { i64, i64, i64 } [[R]], 0
; CHECK:       br i1 %more, label %loop{{(.loop_crit_edge)?}}, label %exit
; PROF-LABEL:  define i64 @sum_squares(
; PROF:        atomicrmw add {{.*}}@zev.profile{{.*}} monotonic
; PROF-NEXT:   call { i64, i64, i64 } @square(i64 %i)
; PROF-NOT:    atomicrmw add {{.*}}@zev.profile
; PROF:        callbr void asm sideeffect "lock subq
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

; A leaf whose returns charge differently gives back what it charged; a call of a routine of the C
; library that only computes is no observation point.
; CHECK-LABEL: define internal { double, i64, i64 } @norm(double %x, double %y)
; CHECK-NOT:   @__thread_local_accumulators
; CHECK:       insertvalue { double, i64, i64 } %{{[0-9]+}}, i64 {{-?[0-9]+}}, 1
; CHECK:       insertvalue { double, i64, i64 } %{{[0-9]+}}, i64 {{-?[0-9]+}}, 1
; CHECK:       ret { double, i64, i64 }
define internal double @norm(double %x, double %y) {
entry:
  %small = fcmp olt double %x, 1.0
  br i1 %small, label %quick, label %full
quick:
  ret double %x
full:
  %xx = fmul double %x, %x
  %yy = fmul double %y, %y
  %s = fadd double %xx, %yy
  %r = call double @sqrt(double %s)
  ret double %r
}

; Its caller takes both fields and adds them to its own delta. An exported function enters with
; the thread-locals unknown: the commit after the first call reads them, the one after the
; second finds them at 0. (Its own at its return reads them all the same: an exported function
; commits in full.)
; CHECK-LABEL: define double @two_norms(
; CHECK:       [[A:%[0-9]+]] = call { double, i64, i64 } @norm(double %x, double %y)
; CHECK-NEXT:  [[AF:%[0-9]+]] = extractvalue { double, i64, i64 } [[A]], 1
; CHECK-NEXT:  extractvalue { double, i64, i64 } [[A]], 2
; CHECK-NEXT:  add i64 {{.*}}[[AF]]
; CHECK:       load i64, {{.*}}@__thread_local_accumulators
; CHECK:       call { double, i64, i64 } @norm(double %y, double %x)
; CHECK-NOT:   load i64, {{.*}}@__thread_local_accumulators
; CHECK:       %c = fadd double %a, %b
; CHECK-NEXT:  load i64, {{.*}}@__thread_local_accumulators
; CHECK:       ret double %c
define double @two_norms(double %x, double %y) {
  %a = call double @norm(double %x, double %y)
  %b = call double @norm(double %y, double %x)
  %c = fadd double %a, %b
  ret double %c
}

; A leaf that returns nothing: the two fields are its whole result.
; CHECK-LABEL: define internal { i64, i64 } @store_twice(i64* %p, i64 %v)
; CHECK:       ret { i64, i64 }
define internal void @store_twice(i64* %p, i64 %v) {
  store i64 %v, i64* %p
  %q = getelementptr i64, i64* %p, i64 1
  store i64 %v, i64* %q
  ret void
}
; CHECK-LABEL: define void @stores(
; CHECK:       call { i64, i64 } @store_twice(i64* %p, i64 %v)
define void @stores(i64* %p, i64 %v) {
  call void @store_twice(i64* %p, i64 %v)
  ret void
}

; A parameter marked as the one the function returns loses the mark (the result is no longer
; of its type), at the function and at its calls; so do the result's own attributes.
; CHECK-LABEL: define internal { i64*, i64, i64 } @keep(i64* %p)
; CHECK-LABEL: define i64* @keeps(
; CHECK:       call { i64*, i64, i64 } @keep(i64* %p)
define internal nonnull i64* @keep(i64* returned %p) {
  store i64 1, i64* %p
  ret i64* %p
}
define i64* @keeps(i64* %p) {
  %r = call nonnull i64* @keep(i64* returned %p)
  %s = getelementptr i64, i64* %r, i64 1
  ret i64* %s
}

; Left as they are: a leaf reached by a closing jump (its caller's commit must test the budget
; before it runs), one whose address is taken, an exported one, and one that calls another unit.
; CHECK-LABEL: define internal i64 @jumped_to(i64 %x)
; CHECK-LABEL: define i64 @jumps(
; CHECK:       %r = tail call i64 @jumped_to(i64 %y)
; CHECK-NEXT:  ret i64 %r
define internal i64 @jumped_to(i64 %x) {
  %y = add i64 %x, 1
  ret i64 %y
}
define i64 @jumps(i64 %x) {
  %y = mul i64 %x, 3
  %r = tail call i64 @jumped_to(i64 %y)
  ret i64 %r
}

; CHECK-LABEL: define internal i64 @taken(i64 %x)
define internal i64 @taken(i64 %x) {
  %y = add i64 %x, 2
  ret i64 %y
}
@table = global i64 (i64)* @taken

; CHECK-LABEL: define i64 @exported_leaf(i64 %x)
define i64 @exported_leaf(i64 %x) {
  %y = add i64 %x, 4
  ret i64 %y
}

; CHECK-LABEL: define internal i64 @calls_out(i64 %x
define internal i64 @calls_out(i64 %x) {
  call void @ext(i64 %x)
  ret i64 %x
}

define i64 @uses_all(i64 %x) {
  %a = call i64 @taken(i64 %x)
  %b = call i64 @exported_leaf(i64 %a)
  %c = call i64 @calls_out(i64 %b)
  ret i64 %c
}
