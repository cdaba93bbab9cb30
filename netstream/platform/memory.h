// The allocator's own means of giving memory back to the system.
#pragma once

#include <cstddef>
#include <cstdint>

// The most malloc arenas the process keeps (see docs/platform.md).
constexpr int NETPLATFORM_ARENAS_MAX = 4;

// Limits the allocator to NETPLATFORM_ARENAS_MAX arenas. Called once at the
// program's start, before it starts threads: each thread that allocates
// otherwise gets an arena of its own (up to eight per processor), and an
// arena keeps what its threads freed after they ended.
void netplatform_memory_limit_arenas();

// Hands the free memory of every arena back to the system. Called when
// something that held much of it has ended (a binding, an evaluation).
void netplatform_memory_trim();
// How many times the process did so (tests).
uint64_t netplatform_memory_trims();

// The allocator's arenas now, and the bytes it holds from the system and
// has in use (0 where this system cannot tell).
struct netplatform_memory_state {
    size_t arenas;
    size_t held_bytes;
    size_t in_use_bytes;
};
netplatform_memory_state netplatform_memory_read();
