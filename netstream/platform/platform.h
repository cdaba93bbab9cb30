// The core runtime's view of the operating system. Code outside
// netstream/platform/ never calls a platform API directly.
#pragma once

#include <cstdint>

// Sleeps for ms milliseconds on the monotonic clock (restarts on signals).
void netplatform_sleep_ms(unsigned ms);

// Number of processors online (at least 1).
unsigned netplatform_cpu_count();

// A small number naming the calling OS thread (gettid).
uint64_t netplatform_thread_id();
