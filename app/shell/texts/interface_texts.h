// Texts the windows build from values: the name of an encoder resolution
// profile, the playback buffer, the description of a multichannel broadcast,
// the name of a binding channel, a bit rate with its unit, and the language
// code under which the help texts are looked up.
//
// Every word passes through the message catalogue (text domain "velmorax")
// on its own, and the words are joined with fixed, untranslated separators in
// a fixed order, so a catalogue that lacks one word leaves only that word in
// English. The program binds the domain with the codeset UTF-8 before any
// window asks, which keeps the results valid `Glib::ustring`s.
//
// Thread: any (no GTK). The results follow the catalogue and the process's
// LANGUAGE at the moment of the call; nothing is cached here.
#pragma once

#include <glibmm/ustring.h>

#include <cstdint>
#include <string>

#include "services/media_records.h"
#include "settings/values.h"

// The display name of a resolution profile word: "Automatic best",
// "Maximum resolution", "Super resolution", "High resolution",
// "Medium resolution", "Classic resolution" or "Low resolution" for
// "automatic", "maximum", "super", "high", "medium", "classic" and "low"
// (compared exactly, case included); "Unknown" for any other text.
Glib::ustring profile_display_name(const std::string& profile_word);
// The same for the text form of a settings value.
Glib::ustring profile_display_name(const ZTXMLResolutionProfileObject& profile);

// The playback buffer: "no buffer" for the word "0", otherwise "buffer", the
// word and "millisecond(s)" joined by blanks ("buffer 500 millisecond(s)").
Glib::ustring buffer_latency_text(const std::string& delay_word);
// The same for the text form of a settings value.
Glib::ustring buffer_latency_text(const ZTXMLPlaybackObject& delay);

// The description of a multichannel broadcast of `channel_count` channels:
// "Multichannel streamer / HD quality / 8 channel(s)" for 8; "Unknown" for 0.
Glib::ustring stream_description(uint32_t channel_count);

// The name a binding channel is listed under: "Main channel" for a
// point-to-point channel name, "Channel" and the channel number plus one for
// a broadcast channel name (screens count channels from 1), "N/A" for any
// other name.
Glib::ustring channel_display_name(const ZTRawName& channel_name);

// The language code of the help texts: the first element of LANGUAGE (read
// on every call, its elements separated by ":") that names one of "en", "de",
// "fr", "it", "tr", "pl", "ko", "ja", "ru", "hy", "pt_br", "zh_hans",
// "es_us", "es". An element's codeset and modifier (from the first "." or
// "@" on) are dropped first, and it is compared in lower case; "zh_CN" and
// "zh_SG" name "zh_hans"; otherwise a code matches the whole element or,
// where the element holds a "_", the piece before the first "_"; codes are
// tried in the order above, each both ways before the next, so "es_US" and
// "es_US.UTF-8" give "es_us", "es_MX" gives "es" and "pt_PT" nothing.
// "en" when no element matches or LANGUAGE is unset.
Glib::ustring ui_language();

// A bit rate with its unit: up to 1000 the whole number and "bit/sec";
// above that the rate in kbit, Mbit or Gbit per second (above 1000,
// 1,000,000 and 1,000,000,000 respectively) with two decimals and a point,
// whatever the locale ("1.00 kbit/sec" for 1001, "1000.00 Mbit/sec" for
// 1,000,000,000).
Glib::ustring bitrate_text(uint64_t bits_per_second);
