#include "deam_host.h"

#include <new>

#include "runtime/netpool_registry.h"
#include "runtime/netruntime.h"

std::atomic<deam_host*> deam_host_current{nullptr};

int32_t deam_start()
{
    if (deam_host_current.load() || !netruntime_started())
        return netresult_refused;
    auto* host = new (std::nothrow) deam_host{};
    if (!host)
        return netresult_refused;
    netxid name{};
    netxid_from_str(&name, NETPOOL_DEFAULT_NAME);
    host->pool = netpool_open(&name, 0);
    if (!host->pool) {
        deam_stop(&host);
        return netresult_refused;
    }
    host->state = deam_state_running;
    deam_host* expected = nullptr;
    if (!deam_host_current.compare_exchange_strong(expected, host)) {
        deam_stop(&host);
        return netresult_refused;
    }
    return netresult_ok;
}

void deam_stop(deam_host** slot)
{
    if (!slot || !*slot)
        return;
    deam_host* host = *slot;
    *slot = nullptr;
    deam_host* expected = host;
    deam_host_current.compare_exchange_strong(expected, nullptr);
    host->state = deam_state_stopped;
    if (host->pool)
        netpool_release(host->pool);
    delete host;
}

netpool* deam_host_pool()
{
    deam_host* host = deam_host_current.load();
    return host && host->state == deam_state_running ? host->pool : nullptr;
}
