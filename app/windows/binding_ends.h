// The end of one of this node's bindings is told to the user once. The video
// window learns of the end of the channel it plays from its streamer (the
// broadcast's end, the streamer gone, the binding closed) and the main window
// from the binding's close; the reports reach both in whichever order the
// network and the engine bring them, and the first of the two to tell of the
// end marks it. The reason told with an end is the core's error reports
// since the last end, whichever window tells.
//
// Thread: the GUI thread only.
#pragma once

#include <string>

#include "services/media_records.h"

// True, and marks the end told, when no end of the binding of this sequence
// id was told yet. A binding without a sequence id (all zero) is never
// marked: its end is always untold.
bool binding_end_untold(const ZTRawName& sequence_id);

// True when the binder holds the channel that binding names for another
// binding (another sequence id, or another peer; a name that a report leaves
// all zero is not compared). The close of such a binding comes after its
// channel was bound anew and is no longer current: it changes nothing that
// the new binding has. And a new binding that finds this is the first news
// that the old one ended: its close is still on its way.
bool binder_holds_other_binding(const ZTMediaBindDescriptor& binding);

// The core's three error reports, in the order a reason tells them.
enum class end_reason { error, start_failure, decoder_failure };

// Keeps text as the latest report of its kind, in place of the one before.
void record_end_reason(end_reason kind, const std::string& text);

// The reports kept since the last call, one text of each kind in the order
// of end_reason, joined by spaces, and forgets them: the reason of the end
// told now. "" when none was kept.
std::string take_end_reason();
