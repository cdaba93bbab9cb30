// Planned redundant copies of paced and flow fragments.
//
// Loss on a channel without retransmission (paced) or before a resend can
// help (flow) is countered by sending N extra copies for every group of G
// fragments. At the first fragment of each group (fragment sequence a
// multiple of G) the plan draws, for each of the N copies, which fragment of
// the group it repeats; after sending a fragment the sender asks how many
// planned copies fall on it and sends them right behind it.
//
// The plan is touched by the sending thread only. Nothing throws.
#pragma once

#include <cstdint>

#include "runtime/netresult.h"

// Most copies per group a channel may ask for; more refuses the channel.
constexpr uint32_t NETSTREAM_REDUNDANCY_MAX_COPIES = 1024;

struct netstream_redundancy {
    uint32_t copies;     // N: extra copies per group; 0 when switched off
    uint32_t group;      // G: fragments per group
    uint64_t* planned;   // N planned fragment sequences, ascending
    uint32_t count;      // planned sequences drawn for the current group
    uint32_t next;       // first of them not yet sent
};

// Sets up a plan for N copies per group of G. N or G of 0 or all ones
// switches redundancy off (netresult_ok, nothing allocated).
// netresult_ok; netresult_bad_argument for a null plan or N above
// NETSTREAM_REDUNDANCY_MAX_COPIES; netresult_no_resource without memory.
int32_t netstream_redundancy_init(netstream_redundancy* plan, uint32_t copies, uint32_t group);

// Frees the planned records; the plan is then switched off. Null-safe.
void netstream_redundancy_fini(netstream_redundancy* plan);

// True when copies are planned at all (false for null).
bool netstream_redundancy_enabled(const netstream_redundancy* plan);

// Before sending fragment `sequence`: when it starts a group (a multiple of
// G), draws the group's N copies, each on sequence + (random mod G) (exactly
// sequence when G is 1), sorted ascending. Nothing otherwise or for null.
void netstream_redundancy_plan(netstream_redundancy* plan, uint64_t sequence);

// After sending fragment `sequence`: the number of planned copies that fall
// on it, taken off the plan (copies planned on earlier sequences that were
// never sent are dropped). 0 for null or a plan that is off.
uint32_t netstream_redundancy_take(netstream_redundancy* plan, uint64_t sequence);
