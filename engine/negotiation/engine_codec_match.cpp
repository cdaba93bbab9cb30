// Codec matching: the pair of codec stream channels a direction uses.
#include <cstring>
#include <initializer_list>

#include "engine_codecs.h"
#include "net/binding_names.h"
#include "net/property_slots.h"
#include "runtime/netresult.h"

namespace {

// Picks the encoder channel of a sending side and the decoder channel of a receiving side that
// will work together. The find functions scan a channel list and copy out the first hit; the match
// functions take one hit per side and hand the pair to settle_pair, which reconciles H.264 masks
// before it writes the outputs. engine_match_codec_by_passes works through
// engine_match_codec_in_order and engine_match_codec, while engine_match_preferred_codec is a
// separate way in, led by the preferred flags. Nothing is kept between calls, but the H.264 step
// can write into the caller's lists.
constexpr uint32_t CODEC_BITS = 0xFFFF00;      // audio codec bits 8-15, video bits 16-23
constexpr uint32_t H264_BITS = ENGINE_VIDEO_H264 << 16;

// The medium number doubles as the media bit of the kind: audio tests 0x1, video 0x2.
bool is_codec_channel_of(const engine_channel_desc& c, int32_t medium)
{
    return (c.kind & CHANNEL_KIND_CODEC_STREAM) && (c.kind & static_cast<uint32_t>(medium));
}

bool is_h264(int32_t medium, const engine_channel_desc& receiver)
{
    return medium == engine_medium_video && (receiver.kind & 0xFF0000) == H264_BITS;
}

// Appends one scalar after the channel's used slots.
void append_scalar(engine_property_slots* t, property_selector_e selector, int64_t value)
{
    // The first zero key marks the end of the used slots, so they must lie without gaps from slot
    // 0.
    int32_t used = 0;
    while (used < static_cast<int32_t>(PROPERTY_SLOT_COUNT) && t->slot[used].key != 0)
        ++used;
    engine_property_put(t, &value, sizeof value, selector, used);
}

// The stream channel of a list that a codec channel belongs to.
engine_channel_desc* stream_channel(engine_channel_list* list, const engine_channel_desc& codec)
{
    return const_cast<engine_channel_desc*>(engine_channel_list_find_stream(list, codec.stream.raw));
}

// The highest of the candidate bits that both masks hold, or 0.
int64_t highest_common(int64_t a, int64_t b, std::initializer_list<int64_t> bits)
{
    // The order of the bits is their ranking, best first: a 0x14 and b 0x6 with bits 0x10, 0x4,
    // 0x2 give 0x4.
    for (int64_t bit : bits)
        if (a & b & bit)
            return bit;
    return 0;
}

// The reconciliation, then the pair copied out; the outs stay untouched
// unless the pair is the answer.
int32_t settle_pair(int32_t medium, engine_channel_list* sender_list, engine_channel_desc* sender,
                    engine_channel_list* receiver_list, engine_channel_desc* receiver,
                    engine_channel_desc* sender_out, engine_channel_desc* receiver_out)
{
    // Testing the receiver is enough, because a pair that gets here has equal codec bits.
    if (is_h264(medium, *receiver)) {
        // This has to come before the copies: when a mask is missing, the result is appended to
        // *sender and *receiver themselves, and outs copied earlier would lack those rows.
        const int32_t r = engine_reconcile_h264_masks(sender_list, sender, receiver_list, receiver);
        if (r != 0)
            return r;
    }
    *sender_out = *sender;
    *receiver_out = *receiver;
    return netresult_ok;
}

int32_t medium_of(const engine_channel_desc& c) { return (c.kind & 0x1) ? engine_medium_audio : engine_medium_video; }

} // namespace

int32_t engine_find_codec_channel(int32_t medium, uint32_t codec_bits, uint32_t required,
                                  const engine_channel_list* list, engine_channel_desc* out)
{
    const uint32_t field = medium == engine_medium_audio ? 0xFF00 : 0xFF0000;
    // A null list counts as empty and ends in netresult_not_found with *out unwritten.
    for (uint64_t i = 0; list && i < list->count; ++i) {
        const engine_channel_desc& c = list->channels[i];
        // Extra flags do no harm, and required 0 lets hardware and software through alike. The
        // first hit wins, so list order breaks ties.
        if (is_codec_channel_of(c, medium) && (c.flags & required) == required &&
            (c.kind & field) == (codec_bits & field)) {
            *out = c;
            return netresult_ok;
        }
    }
    return netresult_not_found;
}

int32_t engine_find_preferred_channel(int32_t medium, const engine_channel_list* list, uint32_t side_flag,
                                      engine_channel_desc* out)
{
    const uint32_t wanted = side_flag | ENGINE_CODEC_PREFERRED;
    for (uint64_t i = 0; list && i < list->count; ++i) {
        const engine_channel_desc& c = list->channels[i];
        if (is_codec_channel_of(c, medium) && (c.flags & wanted) == wanted) {
            *out = c;
            return netresult_ok;
        }
    }
    return netresult_not_found;
}

int32_t engine_reconcile_h264_masks(engine_channel_list* sender_list, engine_channel_desc* sender,
                                    engine_channel_list* receiver_list, engine_channel_desc* receiver)
{
    int64_t r1 = engine_property_get(&receiver->properties, property_key_decoder_mask1);
    int64_t r2 = engine_property_get(&receiver->properties, property_key_decoder_mask2);
    int64_t s1 = engine_property_get(&sender->properties, property_key_encoder_mask1);
    int64_t s2 = engine_property_get(&sender->properties, property_key_encoder_mask2);
    const bool all = r1 != PROPERTY_UNSET && r2 != PROPERTY_UNSET && s1 != PROPERTY_UNSET &&
                     s2 != PROPERTY_UNSET;
    // With a mask missing the two sides are not compared. A first mask that is set is answered
    // with 4, a second mask with its own value less bit 2, so 3 becomes 1. These rows go to the
    // codec channels passed in, not to the stream channels.
    if (!all) {
        if (r1 != PROPERTY_UNSET)
            append_scalar(&receiver->properties, property_sel_decoder_mask1, 4);
        if (r2 != PROPERTY_UNSET)
            append_scalar(&receiver->properties, property_sel_decoder_mask2, r2 & ~int64_t{2});
        if (s1 != PROPERTY_UNSET)
            append_scalar(&sender->properties, property_sel_encoder_mask1, 4);
        if (s2 != PROPERTY_UNSET)
            append_scalar(&sender->properties, property_sel_encoder_mask2, s2 & ~int64_t{2});
        return netresult_ok;
    }
    engine_channel_desc* receiver_stream = stream_channel(receiver_list, *receiver);
    engine_channel_desc* sender_stream = stream_channel(sender_list, *sender);
    // Both lookups are checked before the first write, so a refusal leaves the lists unchanged.
    if (!receiver_stream || !sender_stream)
        return netresult_refused;
    auto write = [&](int64_t first, int64_t receiver_second, int64_t sender_second) {
        append_scalar(&receiver_stream->properties, property_sel_decoder_mask1, first);
        append_scalar(&sender_stream->properties, property_sel_encoder_mask1, first);
        append_scalar(&receiver_stream->properties, property_sel_decoder_mask2, receiver_second);
        append_scalar(&sender_stream->properties, property_sel_encoder_mask2, sender_second);
    };
    // Bit 2 of the second masks is tried first, and only together with 0x10 or 0x4 in the first
    // masks. With r1 0x14, s1 0x4 and r2 = s2 = 3 the shared bit is 0x4, and the stream channels
    // get 4 and 2.
    if ((r2 & 2) && (s2 & 2)) {
        r2 = s2 = 2;
        if (const int64_t bit = highest_common(r1, s1, {0x10, 0x4})) {
            write(bit, 2, 2);
            return netresult_ok;
        }
    }
    r2 &= ~int64_t{2};
    s2 &= ~int64_t{2};
    // Once bit 2 is dropped from the second masks, 0x2 is acceptable as first mask too. With r1
    // 0x12, s1 0x2, r2 1 and s2 3 the first mask becomes 2 and both second masks 1.
    if (const int64_t bit = highest_common(r1, s1, {0x10, 0x4, 0x2})) {
        write(bit, r2, s2);
        return netresult_ok;
    }
    // engine_match_codec_in_order takes this as a miss and goes on to the next codec.
    return netresult_no;
}

int32_t engine_match_codec(int32_t medium, uint32_t codec_bits, engine_channel_list* sender_list,
                           uint32_t sender_flags, engine_channel_desc* sender_out,
                           engine_channel_list* receiver_list, uint32_t receiver_flags,
                           engine_channel_desc* receiver_out)
{
    if (medium != engine_medium_audio && medium != engine_medium_video)
        return netresult_bad_argument;
    engine_channel_desc receiver, sender;
    if (engine_find_codec_channel(medium, codec_bits, receiver_flags | ENGINE_CODEC_DECODER, receiver_list,
                                  &receiver) != 0 ||
        engine_find_codec_channel(medium, codec_bits, sender_flags | ENGINE_CODEC_ENCODER, sender_list, &sender) != 0)
        return netresult_not_found;
    return settle_pair(medium, sender_list, &sender, receiver_list, &receiver, sender_out, receiver_out);
}

int32_t engine_match_codec_in_order(int32_t medium, int modern, engine_channel_list* sender_list,
                                    uint32_t sender_flags, engine_channel_desc* sender_out,
                                    engine_channel_list* receiver_list, uint32_t receiver_flags,
                                    engine_channel_desc* receiver_out)
{
    // Audio has a single candidate, so modern is ignored and a failed match of whatever kind comes
    // back as netresult_not_found.
    if (medium == engine_medium_audio)
        return engine_match_codec(medium, ENGINE_AUDIO_OPUS << 8, sender_list, sender_flags, sender_out,
                                  receiver_list, receiver_flags, receiver_out) == 0
                   ? netresult_ok
                   : netresult_not_found;
    if (medium != engine_medium_video)
        return netresult_bad_argument;
    // ENGINE_CODEC_ANY asks for the head of the order and CODEC_NONE ends it.
    for (int32_t c = engine_video_codec_next(ENGINE_CODEC_ANY, modern); c != CODEC_NONE;
         c = engine_video_codec_next(static_cast<uint32_t>(c), modern))
        if (engine_match_codec(medium, static_cast<uint32_t>(c) << 16, sender_list, sender_flags, sender_out,
                               receiver_list, receiver_flags, receiver_out) == 0)
            return netresult_ok;
    return netresult_not_found;
}

int32_t engine_match_codec_by_passes(int32_t medium, int64_t sender_level, int64_t receiver_level,
                                     engine_channel_list* sender_list, engine_channel_desc* sender_out,
                                     engine_channel_list* receiver_list, engine_channel_desc* receiver_out)
{
    if (medium != engine_medium_audio && medium != engine_medium_video)
        return netresult_refused;
    constexpr int64_t MODERN_LEVEL = 8192;
    // In the two mixed passes, the level of the side without the hardware demand picks the order;
    // the last pass needs both levels. Sender 9000 and receiver 4000 give modern, plain, modern,
    // plain.
    const struct {
        uint32_t sender_flags, receiver_flags;
        bool modern;
    } passes[] = {
        {ENGINE_CODEC_HARDWARE, ENGINE_CODEC_HARDWARE, true},
        {ENGINE_CODEC_HARDWARE, 0, receiver_level >= MODERN_LEVEL},
        {0, ENGINE_CODEC_HARDWARE, sender_level >= MODERN_LEVEL},
        {0, 0, sender_level >= MODERN_LEVEL && receiver_level >= MODERN_LEVEL},
    };
    for (const auto& p : passes) {
        const int32_t r = engine_match_codec_in_order(medium, p.modern, sender_list, p.sender_flags, sender_out,
                                                      receiver_list, p.receiver_flags, receiver_out);
        if (r == 0)
            return netresult_ok;
        if (r < 0)
            return netresult_refused;
    }
    return netresult_not_found;
}

int32_t engine_match_preferred_codec(int32_t medium, engine_channel_list* sender_list,
                                     engine_channel_desc* sender_out, engine_channel_list* receiver_list,
                                     engine_channel_desc* receiver_out)
{
    engine_channel_desc sender, receiver;
    const bool has_sender = engine_find_preferred_channel(medium, sender_list, ENGINE_CODEC_ENCODER, &sender) == 0;
    const bool has_receiver =
        engine_find_preferred_channel(medium, receiver_list, ENGINE_CODEC_DECODER, &receiver) == 0;
    if (!has_sender && !has_receiver)
        return netresult_no;
    // When both preferences name the same medium and codec, the pair stands as it is and neither
    // list is searched again.
    if (has_sender && has_receiver && (sender.kind & 0xFF) == (receiver.kind & 0xFF) && (sender.kind & 0x3) &&
        (sender.kind & ~0xFFu) == (receiver.kind & ~0xFFu))
        return settle_pair(medium_of(sender), sender_list, &sender, receiver_list, &receiver, sender_out,
                           receiver_out);
    // The receiver's preference first: a sender channel of its codec,
    // hardware before software.
    if (has_receiver) {
        engine_channel_desc match;
        const int32_t m = medium_of(receiver);
        const uint32_t bits = receiver.kind & CODEC_BITS;
        // The first match found is final: if its H.264 masks do not meet, that result is returned
        // and the sender's preference is not tried.
        if (engine_find_codec_channel(m, bits, ENGINE_CODEC_ENCODER | ENGINE_CODEC_HARDWARE, sender_list, &match) == 0 ||
            engine_find_codec_channel(m, bits, ENGINE_CODEC_ENCODER, sender_list, &match) == 0)
            return settle_pair(m, sender_list, &match, receiver_list, &receiver, sender_out, receiver_out);
    }
    // Reached when the receiver prefers nothing or the sender has no encoder for what it prefers.
    // The sender's preferred encoder is now fixed and a decoder is sought for it.
    if (has_sender) {
        engine_channel_desc match;
        const int32_t m = medium_of(sender);
        const uint32_t bits = sender.kind & CODEC_BITS;
        if (engine_find_codec_channel(m, bits, ENGINE_CODEC_DECODER | ENGINE_CODEC_HARDWARE, receiver_list, &match) == 0 ||
            engine_find_codec_channel(m, bits, ENGINE_CODEC_DECODER, receiver_list, &match) == 0)
            return settle_pair(m, sender_list, &sender, receiver_list, &match, sender_out, receiver_out);
    }
    return netresult_no;
}
