// The node's own periodic machinery: the connect thread (connect mode), the
// interface monitor, and the maintenance task.
//
// Each thread loops with a sleep of one round (100 ms) and acts when its own
// time stamps have passed; it reaches the node through its handle each round
// (so it never keeps the node alive) and leaves its loop when the node's
// running flag is cleared or the handle is gone. Periods come from the
// configuration's timing record (node_config.h).
//
// Connect thread, every connect step (500 ms):
//   - state 2 (requested) -> 3 (connecting): the target is copied and the
//     connect deadline (10 s) starts;
//   - state 3: when the chosen transport (netstream_node_transport_for) has a
//     peer at the target, -> 4 (connected); before the deadline the
//     transport's anonymous hello goes to the target; after it, event 3
//     with the target's address record and -> 0;
//   - every peer holding an anonymous key record (this side keyed it) and not
//     established: after its connect deadline it is closed (event 3),
//     before that its key record goes to its datagram address.
//
// Interface monitor, every monitor period (3 s): lists the interfaces with
// the node's required flags and counts those the configuration selects;
// listing failure or none selected raises interface event 3 on every
// transport; from the second check on, a count above the previous one
// raises event 4, below it event 5. Transports are never opened or closed
// here: the owner decides.
//
// Maintenance task, every maintenance period (5 s), on the default
// scheduler: moves the node group ids of every transport's unhandled-record
// mailbox into the node mailbox, then removes every own transport whose node
// group id one of them names (another node claims it; the transport closes
// with the interface-closed event).
#pragma once

#include <cstdint>

#include "net/node_config.h"
#include "runtime/netresult.h"
#include "runtime/netxid.h"

struct netstream_node;

// Body of the connect thread (context[0]: the node's handle table,
// context[1]: the node's handle as an integer). Answers 0.
uint32_t netstream_connect_thread(void* context[2]);

// Body of the interface monitor thread (same context). Answers 0.
uint32_t netstream_iface_monitor_thread(void* context[2]);

// Task callback of the maintenance task (context[0]: the node's handle
// table, context[1]: the node's handle). Re-arms itself one maintenance
// period later and answers 0; answers 1 (the task goes) when the node is gone.
int netstream_maintenance_timer(const netxid* scheduler, uint64_t task_id, const netxid* first, const netxid* second,
                                void** context);

// One connect step of the node at monotonic time now_ms (what the connect
// thread does every connect step). *deadline_ms carries the connect deadline
// between steps. netresult_ok; netresult_bad_argument for nulls.
int32_t netstream_connect_step(netstream_node* node, uint64_t now_ms, uint64_t* deadline_ms);

// One interface check: *previous holds the count of the last check, or -1
// before the first one. netresult_ok; netresult_refused when the list
// failed or nothing is selected (event 3 raised); netresult_bad_argument for
// nulls.
int32_t netstream_iface_check(netstream_node* node, int32_t* previous);

// One maintenance pass (steps 1 and 2 above). Answers how many transports
// were removed; 0 for null.
uint32_t netstream_maintenance_pass(netstream_node* node);

// Starts the node's connect thread (connect mode), interface monitor (unless
// the configuration carries its adapters) and maintenance task.
// netresult_ok; netresult_refused when one cannot be started (those started
// stay: the node's stop and destroy end them); netresult_bad_argument for
// null.
int32_t netstream_node_threads_start(netstream_node* node);
