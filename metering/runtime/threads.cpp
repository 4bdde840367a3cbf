// The module's threads: every thread that the module starts (its own calls of pthread_create and
// those of the C++ runtime linked into it: a module is linked with --wrap=pthread_create) runs
// through thread_start, so that charges still pending when the thread ends, by returning or by
// pthread_exit, are committed. A thread-specific value's destructor commits them: such
// destructors run when a thread ends, never inside `exit`, and once the process has begun to end
// (__zev_exiting) they commit nothing. Never metered itself; this unit is linked only into
// modules (whose link names __real_pthread_create).
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "zev/metering.hpp"

extern "C" {
int __real_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern std::atomic<bool> __zev_exiting;
// The C library's own registration (atexit itself would be linked into the module).
int __cxa_atexit(void (*)(void*), void*, void*);
extern void* __dso_handle;
}

namespace {

pthread_key_t g_thread_end_key;
pthread_once_t g_thread_end_once = PTHREAD_ONCE_INIT;

void commit_at_thread_end(void*) {
  if (!__zev_exiting.load(std::memory_order_relaxed)) __commit_tls();
}

void mark_exiting(void*) { __zev_exiting.store(true, std::memory_order_relaxed); }

// On the first thread the module starts, not at load: a module runs no code of its own then.
void init_thread_end() {
  pthread_key_create(&g_thread_end_key, commit_at_thread_end);
  __cxa_atexit(mark_exiting, nullptr, &__dso_handle);
}

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

void* thread_start(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  std::free(p);
  // Any non-null value makes the destructor run when the thread ends.
  pthread_setspecific(g_thread_end_key, &g_thread_end_key);
  return start.routine(start.arg);
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) int __wrap_pthread_create(
    pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*), void* arg) {
  pthread_once(&g_thread_end_once, init_thread_end);
  auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
  if (start == nullptr) return EAGAIN;
  *start = {routine, arg};
  int r = __real_pthread_create(thread, attr, thread_start, start);
  if (r != 0) std::free(start);
  return r;
}
