// Named blob registries.
//
// A blob registry is a process-wide store of small named byte values that
// components publish at start-up and others read back by position in name
// order. Entry names are a text ("synchro.ip") or a text followed by "%08X"
// of an index, so one family sorts by index. The codec registries of
// runtime/netmedia.h are blob registries too.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

struct nettable;

struct netblob_registry {
    uint32_t replace; // 1: storing a name removes an existing entry first; 0: a taken name fails
    nettable* table;  // entries by name; collector on the default scheduler
};

// A new registry (replace 0 or 1), or nullptr when the table cannot be made
// (the default scheduler must exist).
netblob_registry* netblob_registry_create(uint32_t replace);

// Destroys the table (waiting for its collector), frees the registry and
// clears *registry. Nothing happens for nullptr.
void netblob_registry_destroy(netblob_registry** registry);

// Stores size bytes under text (index 0xFFFFFFFF) or "%s%08X" of text and
// index. In replace mode an entry of that name goes first. 0 stored; -1 for
// a missing argument, a taken name (live or being deleted) or no memory.
// size 0 stores an empty value.
int netblob_put(netblob_registry* registry, const char* text, uint32_t index, uint32_t value, const void* bytes,
                uint64_t size);

// Copies the n-th live entry in name order (from 0) into out when its size
// equals size: 0. A size that differs copies nothing: 1. -1 for n < 0, fewer
// than n + 1 entries or a missing argument.
int netblob_get(netblob_registry* registry, int32_t n, void* out, uint64_t size);

// Like netblob_get, also giving the entry's value word (nullptr to skip).
int netblob_get_value(netblob_registry* registry, int32_t n, void* out, uint64_t size, uint32_t* value);

// Overwrites the bytes of the n-th live entry in name order when its size
// equals size: 0. A size that differs writes nothing: 1. -1 for n < 0, fewer
// than n + 1 entries or a missing argument. Readers of the entry at the same
// time may see part of the old bytes and part of the new.
int netblob_write(netblob_registry* registry, int32_t n, const void* bytes, uint64_t size);

// Reads the live entry named text (index 0xFFFFFFFF) or "%s%08X" of text and
// index: *size = its byte size, and its first min(size, room) bytes are
// copied into out. 0 found; 1 no live entry of that name; -1 for a missing
// argument.
int netblob_read(netblob_registry* registry, const char* text, uint32_t index, void* out, uint64_t room,
                 uint64_t* size);

// Live entries (0 for nullptr).
uint32_t netblob_count(const netblob_registry* registry);
