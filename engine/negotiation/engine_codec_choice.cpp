// Codec choice and codec stream channels.
#include <cstring>
#include <initializer_list>

#include "engine_codecs.h"
#include "mmfw_catalogue.h"
#include "net/binding_names.h"
#include "net/property_slots.h"
#include "runtime/netresult.h"

namespace {

// Marks a copy that holds no codec, and serves as the favoured value when any codec will do.
constexpr uint32_t FOURCC_NONE = 0x454E4F4E;
constexpr uint32_t AUDIO_CHANNEL_KIND = 0x11;
constexpr uint32_t VIDEO_CHANNEL_KIND = 0x12;

int32_t direction_of(const void* d) { return mmfw_codec_read<int32_t>(d, MMFW_CODEC_DIRECTION); }
int32_t availability_of(const void* d) { return mmfw_codec_read<int32_t>(d, MMFW_CODEC_KIND); }

netaudio_format read_format(const void* d, uint64_t offset) { return mmfw_codec_read<netaudio_format>(d, offset); }
netvideo_mode read_mode(const void* d, uint64_t offset) { return mmfw_codec_read<netvideo_mode>(d, offset); }

// Compares the fields one by one and leaves out the format's last member, so a difference there
// does not make two formats distinct.
bool formats_equal(const netaudio_format& a, const netaudio_format& b)
{
    return a.rate == b.rate && a.channels == b.channels && a.bits == b.bits && a.order == b.order &&
           a.letter == b.letter;
}

// The zeroed direction is what later tells pick that the copy is still empty.
void reset_copy(uint8_t* copy, uint64_t size)
{
    std::memset(copy, 0, size);
    mmfw_codec_write<uint32_t>(copy, MMFW_CODEC_IN_FOURCC, FOURCC_NONE);
    mmfw_codec_write<uint32_t>(copy, MMFW_CODEC_OUT_FOURCC, FOURCC_NONE);
    mmfw_codec_write<int32_t>(copy, MMFW_CODEC_DEVICE, -1);
}

using read_fn = int (*)(int32_t, uint32_t, void*);
using pass_fn = bool (*)(const void*);

// Walks the codec entries from index 0 until the read fails. A favoured entry ends the search at
// once; otherwise the result is the index of the first acceptable entry, or -1 when there is none.
// The copy must be initialised beforehand, because its direction field is read to see whether it
// is already filled.
template <uint64_t Size>
int32_t pick(read_fn read, pass_fn offerable, pass_fn hardware, uint32_t direction, uint32_t favoured,
             int hardware_only, void* copy)
{
    uint8_t entry[Size];
    int32_t first = -1;
    for (int32_t n = 0; read(n, direction, entry) == 0; ++n) {
        // Skipped entries still count in n, so the result is the index under which the entry can
        // be read again, not its rank among the acceptable ones.
        if (!offerable(entry) || (hardware_only && !hardware(entry)))
            continue;
        if (first < 0) {
            first = n;
            // The first acceptable entry is stored only in an empty copy. A copy that already
            // holds a codec keeps it, although the index of the new entry is still returned.
            if (direction_of(copy) == 0)
                std::memcpy(copy, entry, Size);
        }
        // A favoured entry replaces whatever the copy holds, including a first choice stored
        // earlier in this walk.
        if (engine_codec_fourcc(entry) == favoured) {
            std::memcpy(copy, entry, Size);
            return n;
        }
    }
    return first;
}

// The index is cast to unsigned, so callers must turn -1 away first, as both channel makers do.
void set_codec_stream_name(netxid* out, int32_t index, uint32_t stream)
{
    engine_codec_stream_name_build(out, static_cast<uint32_t>(index), stream);
}

uint32_t side_flags(const void* d, int preferred, int hardware)
{
    // Every direction other than encoder is flagged as a decoder.
    uint32_t flags = direction_of(d) == static_cast<int32_t>(NETCODEC_ENCODER) ? ENGINE_CODEC_ENCODER
                                                                               : ENGINE_CODEC_DECODER;
    if (preferred)
        flags |= ENGINE_CODEC_PREFERRED;
    if (hardware)
        flags |= ENGINE_CODEC_HARDWARE;
    return flags;
}

// The 8-byte value of a step pair: width in the low half, height in the high.
uint64_t steps_of(const void* d)
{
    // The height is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. Steps of 2 and 4 give 0x0000000400000002.
    return mmfw_codec_read<uint32_t>(d, ENGINE_CODEC_VIDEO_WIDTH_STEP) |
           static_cast<uint64_t>(mmfw_codec_read<uint32_t>(d, ENGINE_CODEC_VIDEO_HEIGHT_STEP)) << 32;
}

} // namespace

// Returns the code of the compressed side: what an encoder puts out or a decoder takes in. This
// lets both directions be compared with the same codec codes.
uint32_t engine_codec_fourcc(const void* d)
{
    return mmfw_codec_read<uint32_t>(d, direction_of(d) == static_cast<int32_t>(NETCODEC_ENCODER)
                                            ? MMFW_CODEC_OUT_FOURCC
                                            : MMFW_CODEC_IN_FOURCC);
}

bool engine_audio_codec_is_hardware(const void* d) { return availability_of(d) == 2; }

bool engine_video_codec_is_hardware(const void* d)
{
    if (availability_of(d) == 2)
        return true;
    // An entry not marked 2 still counts as hardware when its API class is 1 and its API is one of
    // the four listed; 18 is not among them.
    const int32_t api = mmfw_codec_read<int32_t>(d, MMFW_CODEC_API);
    return mmfw_codec_read<int32_t>(d, MMFW_CODEC_API_CLASS) == 1 &&
           (api == 15 || api == 16 || api == 17 || api == 19);
}

netaudio_format engine_audio_codec_format(const void* d, int second)
{
    // The override replaces the format as a whole or not at all; its fields are not mixed with
    // those of the entry's own format.
    const netaudio_format o =
        read_format(d, second ? ENGINE_CODEC_AUDIO_FORMAT2_OVERRIDE : ENGINE_CODEC_AUDIO_FORMAT1_OVERRIDE);
    return netaudio_format_valid(o) ? o : read_format(d, second ? ENGINE_CODEC_AUDIO_FORMAT2 : ENGINE_CODEC_AUDIO_FORMAT1);
}

bool engine_mode_complete(const netvideo_mode& m)
{
    // Both rate terms count as well, so 1920x1080 with a rate of 30/0 is incomplete.
    for (uint32_t v : {m.width, m.height, m.rate_num, m.rate_den})
        if (v == 0 || v == 0xFFFFFFFFu)
            return false;
    return true;
}

netvideo_mode engine_video_codec_mode(const void* d, int largest)
{
    const netvideo_mode o =
        read_mode(d, largest ? ENGINE_CODEC_VIDEO_LARGEST_OVERRIDE : ENGINE_CODEC_VIDEO_SMALLEST_OVERRIDE);
    // A partly filled override is ignored completely. The entry's own mode is returned unchecked,
    // so a caller that needs a complete mode has to test the result.
    return engine_mode_complete(o) ? o : read_mode(d, largest ? ENGINE_CODEC_VIDEO_LARGEST : ENGINE_CODEC_VIDEO_SMALLEST);
}

uint64_t engine_video_codec_mask(const void* d, int second)
{
    const uint64_t o =
        mmfw_codec_read<uint64_t>(d, second ? ENGINE_CODEC_VIDEO_MASK2_OVERRIDE : ENGINE_CODEC_VIDEO_MASK1_OVERRIDE);
    // A zero override means that none is set, so an override cannot be used to empty a mask.
    return o ? o : mmfw_codec_read<uint64_t>(d, second ? ENGINE_CODEC_VIDEO_MASK2 : ENGINE_CODEC_VIDEO_MASK1);
}

bool engine_audio_codec_offerable(const void* d)
{
    if (availability_of(d) == 0)
        return false;
    const netaudio_format a = read_format(d, ENGINE_CODEC_AUDIO_FORMAT1_OVERRIDE);
    const netaudio_format b = read_format(d, ENGINE_CODEC_AUDIO_FORMAT2_OVERRIDE);
    // Only the overrides are compared here. An entry is turned down when both are valid and equal;
    // with one or none valid it stays offerable.
    return !(netaudio_format_valid(a) && netaudio_format_valid(b) && formats_equal(a, b));
}

bool engine_video_codec_offerable(const void* d)
{
    return availability_of(d) != 0 && netcodec_video_modes_differ(d) != 0;
}

// Must run before a pick writes into these copies. An index of -1 marks a side without a codec,
// and the channel makers refuse it.
void engine_codec_choice_reset(engine_codec_choice* c)
{
    reset_copy(c->audio_encoder, sizeof c->audio_encoder);
    reset_copy(c->video_encoder, sizeof c->video_encoder);
    reset_copy(c->audio_decoder, sizeof c->audio_decoder);
    reset_copy(c->video_decoder, sizeof c->video_decoder);
    c->audio_encoder_index = c->video_encoder_index = c->audio_decoder_index = c->video_decoder_index = -1;
}

// The copy must have room for MMFW_CODEC_AUDIO_SIZE bytes. With ENGINE_CODEC_ANY the favoured code
// is the one for no codec, so the first acceptable entry normally wins.
int32_t engine_pick_audio_codec(uint32_t direction, uint32_t codec, int hardware_only, void* copy)
{
    const uint32_t favoured = codec == ENGINE_CODEC_ANY ? FOURCC_NONE : mmfw_audio_codec_fourcc(codec);
    return pick<MMFW_CODEC_AUDIO_SIZE>(netcodec_get_audio, engine_audio_codec_offerable,
                                       engine_audio_codec_is_hardware, direction, favoured, hardware_only, copy);
}

int32_t engine_pick_video_codec(uint32_t direction, uint32_t codec, int hardware_only, void* copy)
{
    const uint32_t favoured = codec == ENGINE_CODEC_ANY ? FOURCC_NONE : mmfw_video_codec_fourcc(codec);
    return pick<MMFW_CODEC_VIDEO_SIZE>(netcodec_get_video, engine_video_codec_offerable,
                                       engine_video_codec_is_hardware, direction, favoured, hardware_only, copy);
}

// A direction is searched only when its mask shares a bit with the media mask and its audio or
// video switch is set. The result is netresult_ok even if nothing was found, so callers have to
// look at the indices.
int32_t engine_choose_codecs(int32_t media_mask, int32_t send_mask, int32_t send_audio, int32_t send_video,
                             int32_t receive_mask, int32_t receive_audio, int32_t receive_video,
                             engine_codec_choice* c)
{
    engine_codec_choice_reset(c);
    // Hardware first, then any kind; the favoured codec wins among equals.
    auto audio = [](uint32_t direction, uint8_t* copy) {
        // The second pass runs only when the first found no acceptable hardware entry at all, and
        // in that case the copy is still empty and can take the fallback.
        const int32_t n = engine_pick_audio_codec(direction, ENGINE_AUDIO_OPUS, 1, copy);
        return n >= 0 ? n : engine_pick_audio_codec(direction, ENGINE_AUDIO_OPUS, 0, copy);
    };
    auto video = [](uint32_t direction, uint8_t* copy) {
        // Hardware outranks the favoured codec. If entry 0 is H264 in software and entry 1 another
        // codec in hardware, the first pass returns 1 and the software H264 is never considered.
        const int32_t n = engine_pick_video_codec(direction, ENGINE_VIDEO_H264, 1, copy);
        return n >= 0 ? n : engine_pick_video_codec(direction, ENGINE_VIDEO_H264, 0, copy);
    };
    if (media_mask & send_mask) {
        if (send_audio)
            c->audio_encoder_index = audio(NETCODEC_ENCODER, c->audio_encoder);
        if (send_video)
            c->video_encoder_index = video(NETCODEC_ENCODER, c->video_encoder);
    }
    if (media_mask & receive_mask) {
        if (receive_audio)
            c->audio_decoder_index = audio(NETCODEC_DECODER, c->audio_decoder);
        if (receive_video)
            c->video_decoder_index = video(NETCODEC_DECODER, c->video_decoder);
    }
    return netresult_ok;
}

int32_t engine_make_audio_codec_channel(engine_channel_desc* ch, const netxid* binding, const void* d, int32_t index,
                                        int preferred, int hardware)
{
    // Refused before anything is written, so the channel keeps its former content.
    if (index == -1)
        return netresult_refused;
    ch->binding = *binding;
    ch->flags = side_flags(d, preferred, hardware);
    // Opus gives kind 0x411 and any other audio codec 0x11. The 4 sits in bits 8 to 15, where
    // engine_codec_stream_name reads the codec number.
    ch->kind = AUDIO_CHANNEL_KIND | (engine_codec_fourcc(d) == mmfw_audio_codec_fourcc(ENGINE_AUDIO_OPUS) ? 0x400 : 0);
    set_codec_stream_name(&ch->stream, index, 0);
    const bool encoder = ch->flags & ENGINE_CODEC_ENCODER;
    const netaudio_format first = engine_audio_codec_format(d, 0), second = engine_audio_codec_format(d, 1);
    int32_t at = 0;
    // The position returned by one put is handed to the next. The property table is not cleared
    // here; writing starts at position 0.
    at = engine_property_put_audio(&ch->properties, &first, sizeof first,
                                   encoder ? property_sel_encoder_format1 : property_sel_decoder_format1, at);
    engine_property_put_audio(&ch->properties, &second, sizeof second,
                              encoder ? property_sel_encoder_format2 : property_sel_decoder_format2, at);
    return netresult_ok;
}

int32_t engine_make_video_codec_channel(engine_channel_desc* ch, const netxid* binding, const void* d, int32_t index,
                                        int preferred, int hardware)
{
    if (index == -1)
        return netresult_refused;
    ch->binding = *binding;
    ch->flags = side_flags(d, preferred, hardware);
    const int32_t codec = engine_video_codec_from_fourcc(engine_codec_fourcc(d));
    // Only codec numbers 1 to 7 go into bits 16 to 23, and anything else is stored as 0. Codec 3
    // gives 0x30012.
    ch->kind = VIDEO_CHANNEL_KIND | static_cast<uint32_t>(codec >= 1 && codec <= 7 ? codec : 0) << 16;
    // Video streams are numbered from ENGINE_VIDEO_STREAM_BASE where audio uses 0, because the
    // name is built from the index and stream number alone and the two codec lists each count from
    // 0.
    set_codec_stream_name(&ch->stream, index, ENGINE_VIDEO_STREAM_BASE);
    const bool encoder = ch->flags & ENGINE_CODEC_ENCODER;
    const uint64_t steps = steps_of(d);
    // Overrides are already applied in these values, so the peer sees the effective modes and
    // masks rather than the raw entry.
    const netvideo_mode smallest = engine_video_codec_mode(d, 0), largest = engine_video_codec_mode(d, 1);
    const uint64_t mask1 = engine_video_codec_mask(d, 0), mask2 = engine_video_codec_mask(d, 1);
    engine_property_slots* t = &ch->properties;
    int32_t at = 0;
    at = engine_property_put(t, &steps, sizeof steps,
                             encoder ? property_sel_encoder_steps : property_sel_decoder_steps, at);
    at = engine_property_put(t, &smallest, sizeof smallest,
                             encoder ? property_sel_encoder_smallest : property_sel_decoder_smallest, at);
    at = engine_property_put(t, &largest, sizeof largest,
                             encoder ? property_sel_encoder_largest : property_sel_decoder_largest, at);
    at = engine_property_put(t, &mask1, sizeof mask1,
                             encoder ? property_sel_encoder_mask1 : property_sel_decoder_mask1, at);
    engine_property_put(t, &mask2, sizeof mask2, encoder ? property_sel_encoder_mask2 : property_sel_decoder_mask2, at);
    return netresult_ok;
}

// Finds the name of a codec stream from the kind bits of a channel. The first entry with the right
// code decides, without the offerable and hardware tests used when picking, so among several
// entries for one codec it need not be the picked one. Returns 1 when a name was written and 0
// otherwise, with out left alone.
int32_t engine_codec_stream_name(uint32_t kind, uint32_t stream_number, uint32_t direction, netxid* out)
{
    if (direction != NETCODEC_ENCODER && direction != NETCODEC_DECODER)
        return 0;
    // Audio is tested first, so a kind with both bits set is looked up as audio only, even when
    // that search fails.
    if (kind & 0x1) {
        const uint32_t fourcc = mmfw_audio_codec_fourcc(kind >> 8 & 0xFF);
        uint8_t entry[MMFW_CODEC_AUDIO_SIZE];
        for (int32_t n = 0; netcodec_get_audio(n, direction, entry) == 0; ++n)
            if (engine_codec_fourcc(entry) == fourcc) {
                set_codec_stream_name(out, n, stream_number);
                return 1;
            }
        return 0;
    }
    if (kind & 0x2) {
        const uint32_t fourcc = mmfw_video_codec_fourcc(kind >> 16 & 0xFF);
        uint8_t entry[MMFW_CODEC_VIDEO_SIZE];
        for (int32_t n = 0; netcodec_get_video(n, direction, entry) == 0; ++n)
            if (engine_codec_fourcc(entry) == fourcc) {
                // The base is added here, so callers count video streams from 0. Number 0 gives
                // the same name that engine_make_video_codec_channel builds for this index.
                set_codec_stream_name(out, n, stream_number + ENGINE_VIDEO_STREAM_BASE);
                return 1;
            }
    }
    return 0;
}
