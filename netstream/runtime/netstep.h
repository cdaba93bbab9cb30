// Step stamps: the moments the first seconds of a run are made of (the
// core's start, the node key, going online, the first announce, a peer's
// hello, key and fields, its announcement, a bind and its first picture).
//
// Quiet unless an owner installs a sink: with none, a mark costs one atomic
// load and nothing is kept. The program installs one that writes the GLib
// debug domain "velmora-steps" (G_MESSAGES_DEBUG=velmora-steps shows them);
// the benchmarks read those lines back.
#pragma once

#include <cstdint>

// Called on the marking thread with the step's name, a detail text (never
// null; "" when there is none) and the monotonic clock in microseconds
// (the steady clock: one clock for every process of the machine).
using netstep_sink = void (*)(const char* step, const char* detail, int64_t mono_us);

// Installs the sink (null removes it). Process-wide; a sink must stay
// callable until it is replaced.
void netstep_set_sink(netstep_sink sink);

// True when a sink is installed: a caller may skip building a detail text.
bool netstep_enabled();

// Stamps a step now: hands it to the sink, when there is one.
void netstep_mark(const char* step, const char* detail = "");

// Stamps a step the first time it is marked in this process only (later
// marks of the same step name are ignored). For steps such as the first
// announce sent, which repeat for the whole run.
void netstep_mark_once(const char* step, const char* detail = "");

// Stamps a step the first time it is marked for this key (a pipeline's
// handle, say): the first sample of each pipeline, not of every one.
void netstep_mark_first(const char* step, uint64_t key, const char* detail = "");

// "a.b.c.d" of an IPv4 address in network order, for a mark's detail.
struct netstep_address {
    char text[16];
    explicit netstep_address(uint32_t network_order);
};
