// Status codes of every procedural call of the core.
//
// Results of 0 and above are never failures; callers test for a value below 0
// to detect failure. A function that returns a pointer returns nullptr on
// failure instead of a status.
#pragma once

#include <cstdint>

enum netresult_e : int32_t {
    netresult_ok = 0,            // success; handler consumed its batch; task stays scheduled
    netresult_no = 1,            // a plain no: not found; queue handler: stop; task: remove me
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
