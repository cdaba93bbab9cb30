// A provider's element chains: which elements its audio, video and muxer
// branches receive, in which order and with which properties. The branches
// are then assembled and linked (mmfw_branch.h).
//
// Runs on the thread that builds the provider. A failed builder leaves the
// elements made so far in the branch; they go with it.
#pragma once

#include <cstdint>

#include "mmfw_element.h"

struct mmfw_branch;

// The muxer branch of a muxed provider: the muxer of the flags' container
// ("muxer", pass 1: 1 MPEG-TS, 2 FLV, 3 Matroska, 4 WebM, 5 Ogg, 6 WAV),
// then an application sink (pass 1) that hands every sample to sample with
// its 16-byte context. The elements keep the media bits, the muxed bit and
// the container of flags. 0 with *appsink set to the sink the provider
// remembers; -1 for a missing branch or out pointer, a container without a
// muxer, or an element that cannot be made or set up.
int mmfw_provider_mux_branch(mmfw_branch* branch, uint32_t flags, mmfw_sample_fn sample, const uint64_t* context,
                             mmfw_element** appsink);
