// The allocator's own means of giving memory back to the system.
#pragma once

#include <cstddef>
#include <cstdint>

// The most malloc arenas the process keeps (see docs/platform.md).
constexpr int NETPLATFORM_ARENAS_MAX = 4;
// Blocks of this size and larger are mapped one by one and unmapped when
// freed (a frame of 2560x1440 and up at 12 bits a pixel); smaller ones,
// such as the 3 MB of a 1920x1080 one, come from the arenas.
constexpr size_t NETPLATFORM_MMAP_THRESHOLD = size_t{4} << 20;
// Free memory at the top of an arena beyond this goes back to the system
// when a block next to it is freed.
constexpr size_t NETPLATFORM_TRIM_THRESHOLD = size_t{8} << 20;

// Limits the allocator to NETPLATFORM_ARENAS_MAX arenas and fixes its
// thresholds at NETPLATFORM_MMAP_THRESHOLD and NETPLATFORM_TRIM_THRESHOLD.
// Called once at the program's start, before it starts threads: each thread
// that allocates otherwise gets an arena of its own (up to eight per
// processor), and an arena keeps what its threads freed after they ended.
// Left to themselves the thresholds grow with the largest block freed (up
// to 32 and 64 MiB), and what an arena other than the first keeps at its
// top below the trim threshold stays resident even after a trim.
void netplatform_memory_configure();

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
