/*
 * Keeps the planned sequences of one group in a sorted array with a cursor into it. The init
 * function allocates the array, plan refills it at a group start and rewinds the cursor, and take
 * moves the cursor forward as fragments go out, so plan has to run before take for the same
 * sequence.
 */
#include "net/redundancy.h"

#include <algorithm>

#include "runtime/netmem.h"
#include "runtime/nettime.h"

int32_t netstream_redundancy_init(netstream_redundancy* plan, uint32_t copies, uint32_t group)
{
    // The plan is overwritten without being freed, so one already set up has to go through fini
    // first.
    if (!plan)
        return netresult_bad_argument;
    *plan = netstream_redundancy{};
    if (copies == 0 || group == 0 || copies == UINT32_MAX || group == UINT32_MAX)
        return netresult_ok;
    if (copies > NETSTREAM_REDUNDANCY_MAX_COPIES)
        return netresult_bad_argument;
    plan->planned = static_cast<uint64_t*>(netmem_alloc(sizeof(uint64_t) * copies));
    if (!plan->planned)
        return netresult_no_resource;
    plan->copies = copies;
    plan->group = group;
    return netresult_ok;
}

void netstream_redundancy_fini(netstream_redundancy* plan)
{
    if (!plan)
        return;
    void* block = plan->planned;
    netmem_free(&block);
    *plan = netstream_redundancy{};
}

bool netstream_redundancy_enabled(const netstream_redundancy* plan) { return plan && plan->planned; }

void netstream_redundancy_plan(netstream_redundancy* plan, uint64_t sequence)
{
    if (!netstream_redundancy_enabled(plan) || sequence % plan->group != 0)
        return;
    // Draws are independent, so a fragment can be picked twice: with 3 copies, G 4 and sequence 12
    // they may sort to 12, 12, 14, and take then answers 2 for 12 and 1 for 14.
    for (uint32_t i = 0; i < plan->copies; ++i)
        plan->planned[i] = plan->group == 1 ? sequence : sequence + netrand_u64() % plan->group;
    std::sort(plan->planned, plan->planned + plan->copies);
    plan->count = plan->copies;
    plan->next = 0;
}

uint32_t netstream_redundancy_take(netstream_redundancy* plan, uint64_t sequence)
{
    if (!netstream_redundancy_enabled(plan))
        return 0;
    uint32_t due = 0;
    while (plan->next < plan->count && plan->planned[plan->next] <= sequence) {
        if (plan->planned[plan->next] == sequence)
            ++due;
        ++plan->next;
    }
    return due;
}
