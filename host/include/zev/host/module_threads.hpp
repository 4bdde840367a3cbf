// The threads that a module starts itself. The module's references to pthread_create are pointed
// at a wrapper that notes each new thread's id, so that the host can tell, after entry_point has
// returned, how many of them are still running: threads that the libraries the module calls start
// for themselves (a math library's pool, a driver's workers) are not the module's and are not
// counted.
#pragma once

#include <string>

namespace zev::host {

// Redirects the pthread_create references of the loaded module `handle` (a dlopen handle);
// false when the module has none.
bool watch_module_threads(void* handle);

// The threads started through the wrapper whose routine has not ended.
int module_threads_running();

}  // namespace zev::host
