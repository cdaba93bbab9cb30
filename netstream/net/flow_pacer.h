// The pacer that all flow channels of the process share: one thread sends
// the later groups of every channel's paced message.
//
// A channel that sends a message whose pacing plan sleeps between groups
// sends the first group itself and hands the rest to the pacer with the
// time its next group is due. The pacer waits (a condition variable's timed
// wait until the earliest group, or until a message is added) and at each
// wake-up has every channel whose group is due send one group, the
// earliest first, outside the pacer's lock; a channel whose message goes on
// names the time of its next group. Its thread lowers its timer slack to
// 1 ns with one precise sleep at its start, which its timed waits keep, so
// a group is not late by the default 50 us. Channels join it when they are
// made and leave it when they go; its thread runs while any is there.
// Nothing throws.
#pragma once

#include <cstdint>

// One channel's place at the pacer, kept by the channel.
struct flow_pacer_member {
    // Sends the member's next group; true when its message goes on, with
    // the time its next group is due (nettime_mono_ns) in *due_ns. Called
    // on the pacer's thread, never for a member that has left.
    bool (*step)(flow_pacer_member* member, uint64_t* due_ns);
    void* owner;                      // the channel, for step
    bool cancelled;                   // under the pacer's lock: the member is going
};

// A member joins (the thread starts with the first). False when the thread
// cannot be had.
bool flow_pacer_join();

// A member leaves: its message in progress is dropped, and once this
// returns the pacer calls nothing more of it. The last one stops the
// thread.
void flow_pacer_leave(flow_pacer_member* member);

// Hands the member's message in progress to the pacer, its next group due
// at due_ns.
void flow_pacer_add(flow_pacer_member* member, uint64_t due_ns);
