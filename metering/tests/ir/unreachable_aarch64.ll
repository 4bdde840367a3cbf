; RUN: %opt -passes=zev-metering-reference -S %s | %FileCheck %s
; RUN: %opt -passes=zev-metering-reference %s | %llc -O2 -filetype=obj -o - | %readelf -s - | %FileCheck %s --check-prefix=OBJ
target triple = "aarch64-unknown-linux-gnu"

; A unit whose only code is a block that reaches `unreachable` (the optimiser found the program's
; body to be undefined behaviour). Nothing can see the reference placement's step there, and the
; AArch64 code generator deletes it as dead; an object whose only mention of the accumulators is
; then the hidden declaration lists them as an undefined symbol without the thread-local type,
; which the linker refuses beside a unit that reaches them. So the step is left out and the
; declaration goes with it.

; CHECK-LABEL: define i32 @body(
; CHECK-NEXT:  entry:
; CHECK-NEXT:  unreachable
; CHECK-NOT:   __thread_local_accumulators
define i32 @body(i32 %argc) {
entry:
  unreachable
}

; OBJ:     Symbol table '.symtab'
; OBJ-NOT: NOTYPE {{.*}} __thread_local_accumulators
