// A qemu TCG plugin that counts executed guest instructions: each translated block adds its
// number of instructions to one counter, inline, whenever it runs; the total is printed at exit
// ("instructions N", on qemu's log: run with -d plugin). Counting this way costs little over
// plain emulation, where logging every executed instruction (-singlestep -d exec,nochain) runs at
// about half a million instructions a second.
//
//   clang -O2 -shared -fPIC bench/qemu_insn_count.c -o insn_count.so
//   qemu-aarch64 -plugin ./insn_count.so -d plugin PROGRAM...
//
// Debian's qemu-user is built with plugin support but ships no header for it; the few entry
// points used here are declared below (plugin interface version 1, qemu 4.2 to 8.1).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_info_t;
enum { kInlineAddU64 = 0 };  // QEMU_PLUGIN_INLINE_ADD_U64

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                           void (*cb)(qemu_plugin_id_t, struct qemu_plugin_tb*));
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, int op, void* ptr,
                                              uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t, void*),
                                    void* userdata);
void qemu_plugin_outs(const char* string);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

// One counter for all threads: the workloads counted are single-threaded.
static uint64_t executed;

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, kInlineAddU64, &executed,
                                           qemu_plugin_tb_n_insns(tb));
}

static void report(qemu_plugin_id_t id, void* userdata) {
  (void)id;
  (void)userdata;
  char line[48];
  snprintf(line, sizeof line, "instructions %llu\n", (unsigned long long)executed);
  qemu_plugin_outs(line);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                                const struct qemu_info_t* info,
                                                                int argc, char** argv) {
  (void)info;
  (void)argc;
  (void)argv;
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, report, NULL);
  return 0;
}
