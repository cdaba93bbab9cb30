// Status codes of every procedural call of the core, and the one result
// convention of every layer above it (networking, media, engine, services).
//
// Results of 0 and above are never failures; callers test for a value below 0
// to detect failure. A function that returns a pointer returns nullptr on
// failure instead of a status. A function that answers a question returns 1
// yes, 0 no, or a failure. Each header states once which of these names its
// functions answer.
//
// Some meanings share a value on purpose: a queue handler or a task often
// hands on the answer of a look-up it made, and the queue tests its handler's
// answer against 1, so "not found", "stop" and "remove me" stay 1. A task is
// kept only on netresult_ok and netresult_again; every other answer removes it.
#pragma once

#include <cstdint>

enum netresult_e : int32_t {
    netresult_ok = 0,            // success; handler consumed its batch; task stays scheduled
    netresult_no = 1,            // a plain no: the question is understood and the answer is no
    netresult_not_found = 1,     // no such item (name, session, slot, entry)
    netresult_stop = 1,          // queue or mailbox handler: nothing consumed, stop draining for good
    netresult_remove_me = 1,     // scheduled task: remove me once this call returns
    netresult_exists = 2,        // already present; an insert returns the existing item
    netresult_nothing_now = 3,   // nothing happened and nothing is wrong (would block, no datagram)
    netresult_not_mine = 4,      // a signal callback declines the call
    netresult_again = 5,         // keep me and call again later
    netresult_failed = -1,       // generic failure
    netresult_already = -79,     // already in the requested state
    netresult_duplicate = -81,   // duplicate, or not writable now
    netresult_no_resource = -82, // out of memory, no free key, a post could not be queued
    netresult_mismatch = -83,    // a codec evaluation does not match the saved one
    netresult_missing = -84,     // a required entry is missing or already deleted
    netresult_unsupported = -85, // request or code not supported
    netresult_no_space = -89,    // receive space of a reliable channel exhausted
    netresult_old_peer = -90,    // answer record from a peer below protocol level 4
    netresult_bad_argument = -91,// bad argument or malformed record
    netresult_busy = -92,        // state does not allow the request now
    netresult_deleted = -99,     // present but waiting for its collector
    netresult_refused = -100,    // refused, invalid, absent, or a system error
};

// True for every failure status.
constexpr bool netresult_failed_p(int32_t r) { return r < 0; }
