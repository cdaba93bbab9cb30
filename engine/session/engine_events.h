// What the engine makes of pipeline events (0x5A00-0x5A08 on the pipeline
// signal) and of the delivery services' stream events (0x1700-0x1702,
// 0x1800-0x1803 on the event topic): encoded media forwarded to every bound
// binding (0x5800), encoder and decoder failures reported, format and
// orientation events, frame-rate advice to the peer (0x5002), traffic
// counters, bit-rate changes, and the end of bindings whose last stream went
// away.
#pragma once

#include <cstdint>

#include "runtime/netqueue.h"

struct engine_context;

// Signal callback of the pipeline signal (words[0] = the engine). 0, or 4
// for a code outside 0x5A00-0x5A08.
int32_t engine_on_pipeline_event(uint32_t code, const void* payload, uint64_t length, uint64_t chain,
                                 uint64_t byte_count, void** words);

// Event-topic subscriber (words[0] = the engine).
int engine_on_binding_event(const netqueue_entry* message, void** words);

// 0x5A03: the failure text (0x1101 for a provider, 0x1102 for a consumer
// unless the sink alone failed), then, for video, every bound binding is
// unbound. 0.
int32_t engine_report_start_failure(engine_context* engine, const void* payload);
