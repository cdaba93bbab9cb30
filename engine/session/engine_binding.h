// The binding lifecycle: from the first bind command to the binding's end.
//
// Requester (this node asked for the binding): command 0x3400 kind 1
// activates the binding table, engine_bind prepares the offer and posts the
// link record 0x3700 and the offer 0x3000; the peer's answer arrives as
// control 0x5408 (engine_on_bind_answer), which builds the consumers and
// binds the record (event 0x1401 kind 1).
//
// Acceptor: the peer's offer arrives as control 0x5407
// (engine_start_connection, event 0x1400); engine_bind with kind 2 answers
// it (at once when the configuration says so, else on the application's
// 0x3400 kind 2) and posts 0x3700 and 0x3001; the confirmation arrives as
// 0x5409 (engine_on_bind_confirm, event 0x1401 kind 2).
//
// Ends: engine_unbind (command 0x3401, failures, the last stream closed)
// and the peer's refusal, failure or drop (0x540A, 0x540B, 0x540F) mark the
// binding closing, post 0x1404 and schedule the binding's end task, which
// stops the media, resets the record once no stream is open and then posts
// the final event (0x1405, 0x1402 or 0x1403): the record is free again when
// the final event comes, so a bind right after it is not refused. Each binding has at most one end
// task pending; scheduling one replaces only that binding's previous one.
#pragma once

#include <cstdint>

#include "net/binding_records.h"

struct engine_context;

// The handle-table slot of the descriptor copies the end tasks own.
constexpr unsigned ENGINE_DESCRIPTOR_SLOT = 0;

// Final-event names of the end task.
constexpr const char* ENGINE_END_REFUSED = "C98274652BAF27635DE0FA8373BAF127";  // 0x1402
constexpr const char* ENGINE_END_FAILED = "F8365B74289462A365D27375F7626CE2";   // 0x1403
constexpr const char* ENGINE_END_CLOSED = "A8924797BF3278C128F0472FBA02931F";   // 0x1405

// Command 0x3400: activates the table for a requester, then engine_bind;
// failures are reported with 0x1101 "Failed on start connection.".
void engine_on_bind_command(engine_context* engine, const engine_session_desc* desc);

// 0 bound locally and the bind command posted; 1 the binding is closing
// (0x1403 posted); netresult_refused a kind other than 1 or 2 or a failed step; other
// negatives from the binding table or the media preparation.
int32_t engine_bind(engine_context* engine, const engine_session_desc* desc);
// 0 the end started; 1 nothing to do (not pending or bound); netresult_refused no such
// binding, or its end task could not be scheduled.
int32_t engine_unbind(engine_context* engine, const engine_session_desc* desc);

// Control 0x5407. 0 accepted (0x1400 posted); 1 ignored (a repeat from the
// pending peer, or a closing binding, whose peer gets a failure record);
// netresult_already busy (an evaluation runs, the table serves another peer, the channel
// is bound or pending with another node); other negatives.
int32_t engine_start_connection(engine_context* engine, const engine_channel_table* offer);
// Control 0x5408, on the requester. 0 bound (0x1401 posted); netresult_refused when no
// binding of these addresses is pending (nothing is done); other negatives.
int32_t engine_on_bind_answer(engine_context* engine, const engine_channel_table* answer);
// Control 0x5409, on the acceptor: the same for a confirmation.
int32_t engine_on_bind_confirm(engine_context* engine, const engine_channel_table* confirm);
// Controls 0x540A, 0x540B, 0x540F. netresult_not_found no matching
// binding; 0 the end started, or the binding was not pending or bound
// (nothing happens);
// netresult_refused the end task could not be made.
int32_t engine_on_peer_end(engine_context* engine, const engine_session_desc* desc, uint32_t code);
// Control 0x540C: frame-rate advice for this node's video providers.
// netresult_not_found when the binding is unknown or the peer connection
// differs; netresult_no (the same 1) when no channel qualified; else the last
// cap's result.
int32_t engine_on_rate_advice(engine_context* engine, const engine_channel_table* advice);
// Control 0x540E. 0, or netresult_refused when the end task could not be made.
int32_t engine_on_peer_broadcast_stopped(engine_context* engine, const engine_session_desc* desc);

// Binding-table walk callback: unbinds the binding (kind 0). Always 0.
int engine_unbind_walker(const netxid* channel, const netxid* endpoint, void* context);

// Posts the final event an ended binding of the channel (nullptr: of every
// channel, after the whole table was released) holds until its record is
// released, and forgets it. True when there was one.
bool engine_post_held_final(engine_context* engine, const netxid* channel);

// Where an end of a binding calls the test's hold.
enum engine_end_step {
    engine_end_task_begins,  // the end task, before it looks at anything
    engine_end_record_freed, // every end, once the ended binding's record is
                             // free and before the table is let go
};
// Calls hold(channel, step) at those steps of every end of a binding (tests:
// an end held up there, as a busy machine holds it); nullptr: none.
void engine_set_end_hold_for_test(void (*hold)(const netxid* channel, engine_end_step step));
// The end paths' call of that hold.
void engine_end_hold(const netxid* channel, engine_end_step step);

// Cancels every pending end task, waiting for running ones (engine stop).
void engine_cancel_end_tasks(engine_context* engine);
// Stops every provider and every consumer.
void engine_stop_media(engine_context* engine);
