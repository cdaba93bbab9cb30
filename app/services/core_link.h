// What the services ask of the core's daemon before they talk to it: does
// the daemon host run, were the core's services brought up, and a wait for
// a posted command that cannot hang its caller.
#pragma once

#include <cstdint>

// True while the daemon host runs.
bool core_host_exists();
// True while the daemon context exists (from the bring-up to the teardown).
bool core_context_exists();

// Waits until the command topic has handed the message of that handle to
// its subscribers, at most timeout_ms. True when it was delivered; false when
// the host is gone or the time ran out (logged with what, the caller's name
// for the command).
bool core_wait_command_delivered(uint64_t handle, uint64_t timeout_ms, const char* what);
