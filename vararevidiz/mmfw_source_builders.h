// Source builders: a device record turned into a filled source descriptor
// (factory, caps text, FourCC, current mode or audio format, properties of
// the capture element), and the FourCC-to-media-flags tables.
//
// The four creating builders write the handle's operation table through
// mmfw_source_new and answer the descriptor, or null when it cannot be made
// (the audio device builder also for an incomplete audio format). The two
// set-up builders complete a descriptor the registry made for a virtual
// source and answer 0. A property, caps or value call failing inside a
// builder leaves the descriptor as far as it was filled.
#pragma once

#include <cstdint>

#include "mmfw_device.h"
#include "mmfw_source.h"

mmfw_source* mmfw_source_new_audio_device(mmfw_source_ops* ops, const mmfw_device_record* record);
mmfw_source* mmfw_source_new_display(mmfw_source_ops* ops, const mmfw_device_record* record);
mmfw_source* mmfw_source_new_video_test(mmfw_source_ops* ops, const mmfw_device_record* record);
mmfw_source* mmfw_source_new_audio_test(mmfw_source_ops* ops, const mmfw_device_record* record);
int mmfw_source_setup_virtual_video(mmfw_source* source, mmfw_source_ops* ops, const mmfw_device_record* record);
int mmfw_source_setup_virtual_audio(mmfw_source* source, mmfw_source_ops* ops, const mmfw_device_record* record);

// 'H264' 0x20002 ... 'theo' 0x80002, any other FourCC raw video 0x10002.
uint32_t mmfw_video_media_flags_from_fourcc(uint32_t fourcc);
// AAC FourCCs 0x601, 'opus' 0x501, 'OGG ' 0x401, 'alaw' 0x201, 'ulaw'
// 0x301, any other raw audio 0x101.
uint32_t mmfw_audio_media_flags_from_fourcc(uint32_t fourcc);

// "S16LE", "F32LE", "U8": kind letter (left out when 0) and bits, then "LE"
// or else "BE" above 8 bits.
void mmfw_audio_format_text(const mmfw_audio_format* format, char out[16]);

// The record's name as a non-owning display-name buffer over text (which
// receives a terminated copy).
netbuf mmfw_device_record_name(const mmfw_device_record* record, char (&text)[1025]);
