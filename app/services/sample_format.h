// The text form of audio sample formats, as the settings files and the codec
// table store them: a letter ("S", "U" or "F"), the bits per sample, the byte
// order for samples above 8 bits ("LE" or "BE"), "@" and the rate, ":" and
// the number of channels: "S16LE@48000:2", "U8@8000:1".
#pragma once

#include <string>

#include "runtime/netmedia.h"

// The format a text names; the all-zero record for a text that does not name
// a valid one (no rate, no channels, 0 or 255 bits or channels...). Text
// between the parts is skipped, and only the first character counts as the
// letter.
netaudio_format parse_sample_format(const std::string& text);

// The text of a format: letter (left out when 0), bits, "LE" or else "BE"
// above 8 bits, "@" rate when not 0, ":" channels when not 0. The all-zero
// record gives "".
std::string sample_format_to_text(const netaudio_format& format);
