// The multichannel broadcast of this node: one provider feeds every viewer
// bound to one of the broadcast channels "p2m.bnd.%08X.chnl" 0 to count - 1.
//
// Command 0x3404 activates the binding table in broadcast mode, prepares
// the broadcast's offer under the name just after the viewers' channels and
// announces it to every peer (0x3004); event 0x1411 reports the start, error
// 0x1100 "Failed on start broadcast." a failure. While the broadcast runs,
// every peer that presence announces (0x1905) gets an announcement of its
// own with a fresh sequence id. Command 0x3405 ends the announcement
// (0x3005), stops the providers, deactivates the table and posts 0x1412.
#pragma once

#include <cstdint>

#include "engine_commands.h"
#include "net/binding_records.h"

struct engine_context;

// Starts (or, for a newly announced peer, repeats) the broadcast towards
// the addresses 1 to 3 of the set; address 0 is ignored and becomes the
// broadcast's own binding name. 0 announced (0x3004 posted); netresult_refused when a
// selected capture source cannot be read, no broadcast mode can be made or
// the media cannot be prepared; netresult_already while a point-to-point binding holds
// the table; the table activation's other negatives.
int32_t engine_start_broadcast(engine_context* engine, const engine_address_set* set);

// Command 0x3404: engine_start_broadcast, then 0x1411 or 0x1100.
void engine_on_broadcast_start(engine_context* engine, const engine_broadcast_request* request);
// Command 0x3405: 0x3005 and 0x1412 always; in broadcast mode the bound
// viewers' streams are detached, the providers stop and the table is
// deactivated first. A point-to-point binding that
// runs meanwhile is left alone.
void engine_on_broadcast_stop(engine_context* engine, const engine_broadcast_request* request);
// Event 0x1905 (the presence record): in broadcast mode, announces the
// broadcast to that peer with a sequence id of its own; else nothing.
void engine_on_peer_announced(engine_context* engine, const void* record);

// The broadcast's own binding name: "p2m.bnd.%08X.chnl" of the channel count.
netxid engine_broadcast_name(engine_context* engine);
