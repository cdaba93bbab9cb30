// Playback consumers: the decode-and-play pipelines of the streams a peer
// sends. The peer's stream channels (the remote list of the last
// negotiation) become playback slots and entries; each entry gets its own
// consumer, or one consumer is shared by the entries of a slot with two or
// more channels. Received frames (control 0x5403) go to the consumer of
// their stream; the first ones switch it to playing. Events: 0x140C when an
// entry's stream starts, 0x140D when it stops, 0x1102 when a decoder fails.
#pragma once

#include <cstdint>

#include "profile_manager.h"

struct engine_context;

// Builds the slots and entries of the peer's stream channels and opens
// their consumers; with a name, only that stream's. 0; netresult_refused no remote list,
// a slot or entry could not be made, or a consumer could not be made.
int32_t engine_open_decoder_stream(playback_manager* manager, const netxid* stream);
// Pauses the consumers (state 2). Non-negative; netresult_refused when a video consumer
// did not start (0x1102 posted; audio failures are posted and passed).
int32_t playback_start_consumers(playback_manager* manager, const netxid* stream);
// Stops and removes the matching entries (all for null), waiting up to
// 2000 ms per entry plus 2000 ms (4000 ms without a match) for the entries
// and their consumers to go.
void playback_stop_consumers(playback_manager* manager, const netxid* stream);
// Stops every consumer; entries stay.
void playback_halt(playback_manager* manager);

// Control 0x5403: pushes the chain into the consumer of the descriptor's
// stream. 0; netresult_refused no entry, no consumer, another media or a failed push.
int32_t engine_push_received(engine_context* engine, const void* descriptor, uint64_t chain);

// The capability bits of 0x140C for a consumer and display features.
uint32_t playback_capabilities(uint64_t consumer, uint32_t features);
