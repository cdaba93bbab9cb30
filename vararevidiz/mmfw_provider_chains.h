// A provider's element chains: which elements its audio, video and muxer
// branches receive, in which order and with which properties. The branches
// are then assembled and linked (mmfw_branch.h).
//
// Runs on the thread that builds the provider. A failed builder leaves the
// elements made so far in the branch; they go with it.
//
// Results (runtime/netresult.h): a status is netresult_ok, or netresult_failed
// where a function below says it fails.
#pragma once

#include <cstdint>

#include "mmfw_element.h"
#include "runtime/netresult.h"

struct mmfw_branch;

// The muxer branch of a muxed provider: the muxer of the flags' container
// ("muxer", pass 1: 1 MPEG-TS, 2 FLV, 3 Matroska, 4 WebM, 5 Ogg, 6 WAV),
// then an application sink (pass 1) that hands every sample to sample with
// its 16-byte context. The elements keep the media bits, the muxed bit and
// the container of flags. *appsink is set to the sink the provider
// remembers. Fails for a missing branch or out pointer, a container without a
// muxer, or an element that cannot be made or set up.
int mmfw_provider_mux_branch(mmfw_branch* branch, uint32_t flags, mmfw_sample_fn sample, const uint64_t* context,
                             mmfw_element** appsink);

struct mmfw_provider;

// The audio branch of a provider: the selected source (an appsrc input is
// remembered and set to its push mode), a source queue unless it is an
// appsrc, a tee and preview sink with the preview flag, then, when an
// encoder is wanted, resampler, converter where needed, encoder with the bit
// rate, queue and the appsink (a queue when muxed). Fails when the source is
// missing or any element cannot be made, set or linked.
int mmfw_provider_audio_branch(mmfw_provider* provider, uint64_t bitrate);

// The video branch: the selected source with its modes; in probe mode a
// converter and a reporting appsink only; else cursor capture, preview, the
// live-rate limiter, crop (or a raw parser that drops the margins), padding,
// scaler, converters where the chain needs them, the encoder with its
// key-frame interval and bit rate, queue and appsink (a queue when muxed).
// Fails on a missing source or mode, a video mode larger than the frame, an
// invalid target, a stored back-end of 0, or an element that cannot be made,
// set or linked.
int mmfw_provider_video_branch(mmfw_provider* provider, uint64_t bitrate, int probe);

// The audio sink of a sink kind (1 autoaudiosink, 2 wasapisink, 3
// wasapi2sink, 4 osxaudiosink, 5 openslessink, 7 pulsesink, 8 pipewiresink)
// with its presets, named name; null for another kind.
mmfw_element* mmfw_audio_sink_create(int kind, uint32_t flags, int index, const char* name);

// Bits per pixel of a raw FourCC (12 for 4:2:0, 16 for 4:2:2, 24 for 4:4:4,
// 32 for 32-bit RGB); 0 for another.
uint32_t mmfw_fourcc_bits(uint32_t fourcc);
