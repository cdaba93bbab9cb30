// The pool registry: pools shared by name.
//
// A component that names a pool either uses the registered pool itself
// (netpool_open with size 0) or gets a sub-pool carved out of it for its own
// use (netpool_open with a size), which goes away with netpool_release. The
// pattern of queues, channels and record codecs: given a pool name,
// netpool_open (name, size) and later netpool_release; given no name, a
// private netpool_create and later netpool_destroy.
//
// The registry is one object table of entries keyed by name; each entry holds
// the registered pool and a table of the sub-pools carved from it. Both kinds
// of table collect on the default scheduler, which must exist before
// netpool_registry_init and until netpool_registry_term has returned.
// Look-ups hold a reader reference on the registry for their duration and no
// lock while they carve or destroy a sub-pool.
#pragma once

#include <cstdint>

#include "runtime/netpool.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

// The default pool, on which most tables, topics, signals and queues run.
constexpr const char* NETPOOL_DEFAULT_NAME = "FB9C1ED7936E4D8FB1F4F53DC59DA1E8";
// The scheduler that runs the registry's collectors.
constexpr const char* NETPOOL_COLLECTOR_SCHEDULER = "411536FE82A54279BBE6B8203A621711";
// Granule hint of the default pool.
constexpr uint64_t NETPOOL_DEFAULT_GRANULE = 32;

// Creates the registry and the default pool (size = default_size, 0 for no
// limit; granule hint 32; heap mode) registered under NETPOOL_DEFAULT_NAME.
// netresult_ok; netresult_failed when the registry exists already or a step
// fails (what was made is removed again: the default scheduler missing, no
// memory).
int32_t netpool_registry_init(uint64_t default_size);

// Unregisters the default pool, destroys the registry table (waiting until
// every entry is collected, which destroys every sub-pool table and with it
// every sub-pool), destroys the default pool and frees the registry. Nothing
// happens when there is no registry.
void netpool_registry_term();

// The default pool, or nullptr while there is no registry.
netpool* netpool_default();

// Registers pool under name. The registry does not own the pool: whoever
// created it destroys it after unregistering.
// netresult_ok; netresult_failed when there is no registry, name or pool is
// missing, name is all zero, the name is taken (live or still being deleted)
// or memory runs out.
int32_t netpool_register(const netxid* name, netpool* pool);

// Removes the entry of that name; the name is free again at once. When the
// collector frees the entry, its sub-pool table goes, and with it every
// sub-pool still carved from that pool, even one in use: users release their
// sub-pools before the name goes. Unknown names and missing arguments are
// ignored.
void netpool_unregister(const netxid* name);

// n = 0: the registered pool of that name. n > 0: a new sub-pool of n bytes
// carved from it (rounded up to 2048; see netpool_create_sub).
// nullptr when there is no registry, name is missing, no live entry has that
// name, or the sub-pool cannot be made.
netpool* netpool_open(const netxid* name, uint64_t n);

// Lets go of a pool from netpool_open: a registered pool stays as it is; a
// sub-pool is destroyed at once and its item removed. A pool that no entry
// knows, and a missing pool, are left alone.
void netpool_release(netpool* pool);

// 1 when a live entry has that name, else 0.
int netpool_exists(const netxid* name);
