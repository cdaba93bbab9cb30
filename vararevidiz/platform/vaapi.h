// The largest picture the VA-API driver decodes, from libva on the first
// DRM render node.
#pragma once

#include <cstdint>

// Writes the largest size the driver's decoder of the video codec (2 H.264,
// 3 H.265, 4 VP8, 5 VP9, 6 AV1) takes, as its configuration's maximum
// picture width and height report it. 1920x1080 when there is no render
// node, no driver, no profile of that codec or no such attribute.
void mmfw_vaapi_decoder_limit(int codec, uint32_t* width, uint32_t* height);
