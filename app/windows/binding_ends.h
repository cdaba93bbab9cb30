// The end of one of this node's bindings is told to the user once. The video
// window learns of the end of the channel it plays from its streamer (the
// broadcast's end, the streamer gone, the binding closed) and the main window
// from the binding's close; the reports reach both in whichever order the
// network and the engine bring them, and the first of the two to tell of the
// end marks it.
//
// Thread: the GUI thread only.
#pragma once

#include "services/media_records.h"

// True, and marks the end told, when no end of the binding of this sequence
// id was told yet. A binding without a sequence id (all zero) is never
// marked: its end is always untold.
bool binding_end_untold(const ZTRawName& sequence_id);
