/*
 * Null checks on the core's two current pointers tell whether its host and its context exist; the
 * bounded wait needs the host and turns the topic's result into a bool.
 */
#include "services/core_link.h"

#include <glib.h>

#include "deam_host.h"
#include "deam_service_control.h"
#include "runtime/nettopic.h"

bool core_host_exists()
{
    return deam_host_current.load() != nullptr;
}

bool core_context_exists()
{
    return deam_context_current.load() != nullptr;
}

bool core_wait_command_delivered(uint64_t handle, uint64_t timeout_ms, const char* what)
{
    if (!core_host_exists() || !handle)
        return false;
    // The topic by its fixed name: the host record may go while this waits.
    netxid topic{};
    netxid_from_str(&topic, NETTOPIC_COMMAND);
    const int32_t r = nettopic_wait_delivered_for(&topic, handle, timeout_ms);
    if (r == netresult_ok)
        return true;
    // A busy result means the time ran out; other failures return false without a log line.
    if (r == netresult_busy)
        g_warning("%s: the core did not take the command within %llu ms", what,
                  static_cast<unsigned long long>(timeout_ms));
    return false;
}
