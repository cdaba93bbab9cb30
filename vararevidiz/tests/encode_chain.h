// Encoding chains assembled by numbers only, as the provider pipelines do:
// a test source from its descriptor, an encoder by implementation id with
// its presets, an appsink; companions placed, like neighbours merged,
// memory transfers put where back-ends meet, everything added and linked.
// Shared by the tests and the benchmarks.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mmfw_element.h"
#include "mmfw_source.h"

namespace mmfw_chain {

// A source handle object with one descriptor; the descriptor goes with it.
struct source {
    mmfw_source_handle handle{};
    ~source() { mmfw_source_handle_clear(&handle); }
};

// A live moving-ball videotestsrc of width x height I420 at rate/1, and a
// live audiotestsrc of 48 kHz stereo S16LE, each described by a descriptor.
bool video_test_source(source* out, uint32_t width, uint32_t height, uint32_t rate);
bool audio_test_source(source* out);

// An encoder wrapper of implementation id for the codec of flags (video:
// software kind, main profile asked), with the key-frame interval of
// group frames and the bit rate preset (bits per second).
mmfw_element* encoder(int id, uint32_t flags, uint32_t group, uint64_t bitrate);

struct chain {
    mmfw_element* pipeline = nullptr;
    std::vector<mmfw_element*> owned; // top-level wrappers, destroyed with the chain
    std::vector<mmfw_element*> order; // the linked elements, upstream first
};

// Takes the top-level wrappers (upstream first) into a new pipeline and
// links them. false (everything destroyed) when a step fails.
bool build(chain* c, const std::vector<mmfw_element*>& tops);

// Stops the pipeline and destroys every wrapper.
void destroy(chain* c);

// Wrappers as a launch description: every element with the properties
// its wrapper applies, every capsfilter as its caps; an appsink does not
// wait on the end of the stream (nobody pulls from it in a launch).
std::string describe(const std::vector<mmfw_element*>& order);

// The chain's wrapper of that role (the first), or null.
mmfw_element* find(chain* c, int role);

} // namespace mmfw_chain
