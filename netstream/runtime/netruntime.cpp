#include "runtime/netruntime.h"

#include <atomic>

#include "runtime/netblob.h"
#include "runtime/nethandle.h"
#include "runtime/netmedia.h"
#include "runtime/netpool_registry.h"
#include "runtime/netsched.h"
#include "runtime/netsignal.h"
#include "runtime/nettime.h"
#include "runtime/nettopic.h"
#include "runtime/netxid.h"

namespace {

// Each item exists or not; start and stop run on one thread while nothing
// else of the core runs, so only the socket user count needs to be atomic.
struct runtime_state {
    bool started;                       // the start marker
    bool clock;
    bool schedulers;                    // scheduler registry with the default scheduler
    bool pools;                         // pool registry with the default pool
    bool sequence;
    netpool* default_pool;              // the default buffer pool, opened once
    bool topics;
    bool signals;
    bool handle_tables;
    netblob_registry* blobs_insert_only;
    netblob_registry* blobs_replace;
    bool codecs;
};

runtime_state state{};
std::atomic<int32_t> socket_users{0};

int start_steps(uint64_t default_pool_size)
{
    socket_users.fetch_add(1);

    netclock_init();
    state.clock = true;
    if (nettime_mono_ns() == 0 && nettime_wall_us() <= 0)
        return -1;
    netrand_seed(static_cast<uint32_t>(nettime_mono_ns() / 1000 + static_cast<uint64_t>(nettime_wall_us())));

    if (netsched_registry_create() != netresult_ok)
        return -1;
    state.schedulers = true;
    netxid name;
    netxid_from_str(&name, NETSCHED_DEFAULT_NAME);
    if (netsched_create(&name) != 0)
        return -1;

    if (netpool_registry_init(default_pool_size) != netresult_ok)
        return -1;
    state.pools = true;

    netseq_init();
    state.sequence = true;

    netxid_from_str(&name, NETPOOL_DEFAULT_NAME);
    state.default_pool = netpool_open(&name, 0);
    if (!state.default_pool)
        return -1;

    if (nettopic_registry_create() != netresult_ok)
        return -1;
    state.topics = true;

    if (netsignal_registry_create() != netresult_ok)
        return -1;
    state.signals = true;

    // Tables made before a failure stay until the stop.
    state.handle_tables = true;
    if (nethandle_tables_create() != netresult_ok)
        return -1;

    state.blobs_insert_only = netblob_registry_create(0);
    if (!state.blobs_insert_only)
        return -1;
    state.blobs_replace = netblob_registry_create(1);
    if (!state.blobs_replace)
        return -1;

    if (netcodec_registries_init() != 0)
        return -1;
    state.codecs = true;
    return 0;
}

} // namespace

int netruntime_init(uint64_t default_pool_size)
{
    if (state.started)
        return -1;
    state = runtime_state{};
    state.started = true;
    return start_steps(default_pool_size);
}

void netruntime_term()
{
    if (!state.started)
        return;
    if (state.codecs)
        netcodec_registries_term();
    netblob_registry_destroy(&state.blobs_replace);
    netblob_registry_destroy(&state.blobs_insert_only);
    if (state.handle_tables)
        nethandle_tables_destroy();
    if (state.signals)
        netsignal_registry_destroy();
    if (state.topics)
        nettopic_registry_destroy();
    if (state.default_pool)
        netpool_release(state.default_pool);
    if (state.sequence)
        netseq_term();
    if (state.pools)
        netpool_registry_term();
    // Every scheduler still registered, the default one included, goes with
    // the registry; the tables above that collected on it are gone already.
    if (state.schedulers)
        netsched_registry_destroy();
    socket_users.fetch_sub(1);
    if (state.clock)
        netclock_term();
    state = runtime_state{};
}

bool netruntime_started()
{
    return state.started;
}

netblob_registry* netruntime_blobs_insert_only()
{
    return state.blobs_insert_only;
}

netblob_registry* netruntime_blobs_replace()
{
    return state.blobs_replace;
}

netpool* netruntime_default_pool()
{
    return state.default_pool;
}

int32_t netruntime_socket_users()
{
    return socket_users.load();
}
