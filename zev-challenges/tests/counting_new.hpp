#pragma once

#include <cstddef>

// Bytes requested from the global operator new by the calling thread.
extern thread_local std::size_t zev_test_new_bytes;
