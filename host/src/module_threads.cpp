/*
 * Counts the threads a loaded module starts by pointing its own pthread_create slots at a wrapper
 * in the host. The wrapper counts up and starts a trampoline, which runs the real routine and
 * counts down when it ends. The count is one atomic for the whole process, shared by all watched
 * modules. Patching has to come before the module starts threads, because earlier ones are never
 * counted.
 */
#include "zev/host/module_threads.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <atomic>
#include <string>
#include <vector>

namespace zev::host {
namespace {

// Threads that the module started and that have not ended: counted up before a thread is made,
// down when its routine returns or it calls pthread_exit (or is cancelled).
std::atomic<int> g_running{0};

// Packs the routine and its argument into the single pointer pthread_create passes on. It lives on
// the heap because the creating call can return before the new thread reads it.
struct Start {
  void* (*routine)(void*);
  void* arg;
};

void thread_ended(void*) { g_running.fetch_sub(1); }

void* trampoline(void* p) {
  // Copied and freed before the routine runs, since a routine that calls pthread_exit never comes
  // back here to free it.
  const Start start = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  void* result = nullptr;
  // The handler runs on pthread_exit and cancellation, and pop(1) runs it on a normal return, so
  // each thread is counted down once. Push and pop must stay paired in one scope, which is why
  // result is declared outside them.
  pthread_cleanup_push(thread_ended, nullptr);
  result = start.routine(start.arg);
  pthread_cleanup_pop(1);
  return result;
}

int module_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                          void* arg) {
  auto* start = new Start{routine, arg};
  // Counting after creation would let a short thread count down first, taking the total to -1 for
  // a moment.
  g_running.fetch_add(1);
  const int rc = pthread_create(thread, attr, trampoline, start);
  // On failure the trampoline never runs, so both steps are undone here. On success the new thread
  // owns start, and it must not be touched again.
  if (rc != 0) {
    g_running.fetch_sub(1);
    delete start;
  }
  return rc;
}

// The protection of the mapping that holds `address`, from /proc/self/maps.
int protection_at(std::uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    if (address < from || address >= to) continue;
    return (perms[0] == 'r' ? PROT_READ : 0) | (perms[1] == 'w' ? PROT_WRITE : 0) |
           (perms[2] == 'x' ? PROT_EXEC : 0);
  }
  // With no mapping found, patch treats the page as read-only and unlocks it before writing.
  return PROT_READ;
}

// Writes `value` into the relocated slot at `address` (read-only after relocation under RELRO),
// leaving the page's protection as it was.
void patch(std::uintptr_t address, std::uintptr_t value) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  // The page size is a power of two, so the mask rounds down: with 4096-byte pages, 0x5018 becomes
  // 0x5000, as mprotect needs an aligned start.
  void* start = reinterpret_cast<void*>(address & ~(page - 1));
  const int was = protection_at(address);
  if ((was & PROT_WRITE) == 0) mprotect(start, page, was | PROT_WRITE);
  *reinterpret_cast<std::uintptr_t*>(address) = value;
  if ((was & PROT_WRITE) == 0) mprotect(start, page, was);
}

}  // namespace

bool watch_module_threads(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  // Entries can come in any order, so the addresses and sizes are gathered first and used after
  // the loop. The d_ptr values are taken as absolute addresses, while r_offset below still needs
  // l_addr added.
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(d->d_un.d_ptr); break;
      case DT_STRTAB: names = reinterpret_cast<const char*>(d->d_un.d_ptr); break;
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(d->d_un.d_ptr); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(d->d_un.d_ptr); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (symbols == nullptr || names == nullptr) return false;
  bool found = false;
  for (int t = 0; t < 2; ++t) {
    if (tables[t] == nullptr) continue;
    // Sizes are in bytes: 72 bytes of 24-byte entries make 3 rounds.
    for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const std::size_t sym = ELF64_R_SYM(r.r_info);
      // Index 0 means the relocation names no symbol, as with relative ones, so there is no name
      // to compare.
      if (sym == 0 || std::strcmp(names + symbols[sym].st_name, "pthread_create") != 0) continue;
      patch(map->l_addr + r.r_offset, reinterpret_cast<std::uintptr_t>(&module_pthread_create));
      found = true;
    }
  }
  // False here means no slot was patched, which is also the answer for a module that never refers
  // to pthread_create.
  return found;
}

int module_threads_running() { return g_running.load(); }

}  // namespace zev::host
