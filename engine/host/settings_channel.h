// The settings channel: the queues through which a settings tree passes on
// its way to an XML document. The document writer posts one record per
// element and field to the first queue and takes them off again in the same
// save; the second and third queues open and close with the channel and
// carry nothing. The daemon host opens the channel when it starts and closes
// it when it stops; no save can be written while it is closed.
//
// Procedural: plain record, create/destroy pair, results 0 or -1. Create and
// destroy run while no save runs.
#pragma once

#include <cstdint>

struct netpool;
struct netservice_queue;

// Name under which the channel's pool is registered.
inline constexpr const char* settings_channel_pool_name = "71987352B7DC0D2CF8FE1834012452BA";
// Size and granule of that pool: every record of one save lives in it.
inline constexpr uint64_t settings_channel_pool_size = 0x200000;
inline constexpr uint64_t settings_channel_granule = 32;

struct settings_channel {
    netservice_queue* queues[3]; // queues[0] carries the records of a save
    netpool* pool;               // the named pool the queues live on
};

// Opens the channel: the pool (2 MiB, granule 32, heap mode) registered
// under settings_channel_pool_name, then the three queues on it, without
// drain. 0; -1 when the channel is already open (the open one is left as it
// is), the runtime is not started, the name is taken, or a step fails
// (nothing is left behind).
int settings_channel_create();

// Closes the channel: the queues, the pool's name, the pool. Nothing when it
// is closed.
void settings_channel_destroy();

// The open channel, or nullptr.
settings_channel* settings_channel_get();
