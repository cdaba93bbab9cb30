// What the settings dialog decides without a widget: which row of a source
// list the stored id preselects and which id the engine is told, which id
// "Ok" stores, and the row texts of the playback, resolution and decoder
// lists.
//
// Thread: any; nothing here keeps state. The texts pass through the message
// catalogue (domain "velmorax") word by word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/netmedia.h"
#include "services/evaluation.h"
#include "services/media_records.h"

// The row a source list activates for a stored id, and the id the engine is
// told (engine control 0x5417). row is -1, and nothing is told, for an
// empty list.
struct SourceChoice {
    int32_t row = -1;
    ZTRawName id{};
};

// The first rule that applies: the default-source id activates row 0 and is
// told as it is; the no-source id (capture of that kind disabled) activates
// row 0 and is told as it is, so that opening the dialog never starts a
// capture the user switched off; the first entry with the stored id
// activates its row and tells that id; anything else activates row 0 and
// tells row 0's id.
SourceChoice preselect_source(const ZTRawName& stored, const std::vector<ZTRawName>& ids);

// The id "Ok" stores for a source list: the no-source id when capture is
// disabled; the id the list was preselected with while its row is still
// active (so an untouched list keeps a stored default-source id instead of
// pinning today's first device), unless that was the no-source id; the id
// of the active row when it is a row of ids; the default-source id when
// there are no entries; the no-source id for entries without a valid
// active row.
ZTRawName saved_source_id(bool disabled, const std::vector<ZTRawName>& ids, int32_t active_row,
                          const SourceChoice& preselected = {});

// "Minimum latency / no buffer" for "0", else "Smooth playback / buffer 500
// millisecond(s)" with the word (words translated).
std::string playback_row_text(const std::string& delay_word);

// A complete mode as "1920x1080@60 Hz" (rate numerator / denominator, the
// numerator alone for a zero denominator, truncated); "Automatic best"
// (translated) for a mode with a field 0 or 0xFFFFFFFF.
std::string mode_row_text(const netvideo_mode& mode);

// The row of a video decoder's catalogue descriptor: "Automatic best" for
// kind 0; otherwise its kind ("Platform hardware decoder", "Platform software
// decoder", "Third party hardware decoder", "Third party software decoder"),
// its name, its codec and its largest mode followed by " max.", joined by
// " / ".
std::string decoder_row_text(const ZTVideoCodecDescriptor& descriptor);
