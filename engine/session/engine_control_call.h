// The engine's synchronous call interface: the callback connected to
// engine_control_signal. Callers emit a code from 0x5400 to 0x544A with a
// request record and its length, and for the codes that answer an answer
// record; the callback runs on the caller's thread and its result is the
// emit's result. Codes outside that range answer 4 (not mine).
//
// Every request is checked against the size its code reads: a shorter
// request answers netresult_bad_argument and touches nothing. Channel tables (0x5407, 0x5408,
// 0x5409, 0x540C) must be exactly 816 + n × 1056 bytes for their count n.
//
// Results (netresult_e): netresult_ok done; netresult_no nothing to do or not
// found (where a code says so); netresult_already busy; netresult_unsupported
// unsupported code; netresult_bad_argument bad request; netresult_refused
// refused or failed.
//
// Codes (request -> answer):
//   0x5400 video output (48)        0x5401 output value (8)
//   0x5402 work buffers (32)        0x5448 one-shot frame conversion (64)
//   0x5403 received frames (412)    0x5404 frames for a provider (412)
//   0x5405 provider input pending (140)
//   0x5406-0x540F bind records from the binding service
//   0x5410 refill a registry (8)
//   0x5411-0x5417 capture registries, 0x5418-0x541E playback registries
//   0x541F, 0x5420 source queries; 0x5421, 0x5422 unsupported
//   0x5423-0x5428 capture modes and formats by source id
//   0x5429-0x542E virtual sources; 0x542F-0x5432 stand-alone providers
//   0x5433-0x543C, 0x5447 picture controls (unsupported here)
//   0x543D-0x5446 codec catalogue
//   0x5449, 0x544A settled receive audio format and video mode
#pragma once

#include <cstdint>

#include "engine_control.h"

struct engine_context;

// The signal callback (words[0] = the engine).
int32_t engine_on_control_call(uint32_t code, const void* request, uint64_t length, uint64_t answer, uint64_t extra,
                               void** words);

// The smallest request the code reads; 0 for codes that read none.
uint64_t engine_control_request_size(uint32_t code);

// Stops and releases the two stand-alone providers (engine stop).
void engine_standalone_stop(engine_context* engine);
