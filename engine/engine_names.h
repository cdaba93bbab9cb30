// Names of binding channels and media streams: short printf-formatted texts
// in the raw bytes of a netxid, recognised again by parsing.
//
//   "p2p.bnd.%08X.chnl"   point-to-point binding channel (21 characters)
//   "p2m.bnd.%08X.chnl"   multichannel (broadcast) binding channel
//   "stream.%08X"         media stream of a channel
//   "split.stream.%08X"   media stream of a multichannel channel
#pragma once

#include <cstdint>

#include "runtime/netxid.h"

// The answer of the binding-name parsers for a name of another form.
constexpr uint32_t ENGINE_NOT_A_BINDING = 0x7FFFFFFF;
// The stream id of the wildcard stream names.
constexpr uint32_t ENGINE_STREAM_WILDCARD = 0xFFFFFFFF;

// The channel number of a "p2p.bnd.%08X.chnl" name: the first 8 bytes are
// "p2p.bnd.", the printable text is exactly 21 characters and characters 8
// to 15 read as hex (the ".chnl" ending is not compared).
// ENGINE_NOT_A_BINDING for any other name or a null record.
uint32_t engine_parse_p2p_binding_name(const netxid* name);
// The same for "p2m.bnd.%08X.chnl".
uint32_t engine_parse_p2m_binding_name(const netxid* name);

// 0 for the all-zero name and for the wildcard names "stream.FFFFFFFF" and
// "split.stream.FFFFFFFF" (compared over all 32 bytes), else 1.
int engine_stream_name_is_specific(const uint8_t name[NETXID_SIZE]);
