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

// Hands the free memory of every arena back to the system, on the calling
// thread. The allocator walks every free block of every arena for it, each
// arena locked meanwhile, and gives back each block's pages with a call of
// its own: half a second for 64 MiB of small blocks with every other one
// free, seconds for 256 MiB, on a busy machine (docs/platform.md). A thread
// that keeps time or carries events asks netplatform_memory_trim_later.
void netplatform_memory_trim();
// The same on the allocator's own thread, made at the first call: returns at
// once. Asks that come while a trim runs make one more trim after it, so
// what was freed before an ask is given back after it. Called when something
// that held much memory has ended (a binding, a flood of strangers).
void netplatform_memory_trim_later();
// How many trims the process made, on either path (tests).
uint64_t netplatform_memory_trims();
// Replaces what a trim runs (tests: a trim that waits for the test); nullptr
// brings back the allocator's own.
void netplatform_memory_set_trim(void (*trim)());

// The allocator's arenas now, and the bytes it holds from the system and
// has in use (0 where this system cannot tell).
struct netplatform_memory_state {
    size_t arenas;
    size_t held_bytes;
    size_t in_use_bytes;
};
netplatform_memory_state netplatform_memory_read();
