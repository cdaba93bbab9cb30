// The channel offer and the answer lists.
#include <cstring>
#include <initializer_list>
#include <memory>

#include "engine_negotiation.h"
#include "local_media_settings.h"
#include "mmfw_catalogue.h"
#include "net/binding_names.h"
#include "net/property_slots.h"
#include "runtime/netresult.h"

namespace {

// Builds the list of channels a node offers for a binding and, once a peer's list is known, the
// local and remote lists of the answer. engine_negotiate_formats is the way in: it creates one
// list with stream channels in front and codec channels behind, chooses codecs, lets the two add
// functions fill the list, then either clones it as the offer or passes it to
// engine_build_answer_lists and engine_apply_negotiated_formats. The codec choice has to come
// before the filling, because both add functions read it. On failure both result lists are freed,
// so the lists count only with netresult_ok.
constexpr uint32_t FOURCC_NONE = 0x454E4F4E;
constexpr uint32_t KIND_AUDIO = 0x1, KIND_VIDEO = 0x2, KIND_COMBINED = 0x4;

// Gives 1, 2 or 3: without settings, or with another quality value, it is 3, so the mark put into
// the channel flags is not zero.
uint32_t quality_mark(local_media_settings* settings, unsigned which)
{
    const int32_t v = settings ? local_media_settings_quality(settings, which) : 0;
    return v == 1 || v == 2 ? static_cast<uint32_t>(v) : 3;
}

uint32_t audio_codec_number(uint32_t fourcc)
{
    static const uint32_t aac[] = {netfourcc("aac "), netfourcc("aace"), netfourcc("aacf"), netfourcc("aacg"),
                                   netfourcc("aach"), netfourcc("aacl"), netfourcc("aacp"), netfourcc("aacs")};
    // The catalogue is asked for numbers 0 to ENGINE_AUDIO_OPUS first. The AAC variants share
    // number 5, and an unknown FourCC gives 0xFF, which fills the whole audio byte of the kind.
    for (uint32_t n = 0; n <= ENGINE_AUDIO_OPUS; ++n)
        if (fourcc == mmfw_audio_codec_fourcc(n))
            return n;
    for (uint32_t a : aac)
        if (fourcc == a)
            return 5;
    return 0xFF;
}

uint32_t container_mark(uint32_t video_fourcc)
{
    if (video_fourcc == netfourcc("H264") || video_fourcc == netfourcc("H265"))
        return 0;
    if (video_fourcc == netfourcc("VP8X") || video_fourcc == netfourcc("VP9X"))
        return 0x02;
    return 0xFF;
}

uint64_t steps_value(const void* descriptor)
{
    // The width step takes the low 32 bits, the height step the high 32: steps 16 and 2 give
    // 0x200000010. The cast must precede the shift, since shifting a 32-bit value by 32 is
    // undefined.
    return mmfw_codec_read<uint32_t>(descriptor, ENGINE_CODEC_VIDEO_WIDTH_STEP) |
           static_cast<uint64_t>(mmfw_codec_read<uint32_t>(descriptor, ENGINE_CODEC_VIDEO_HEIGHT_STEP)) << 32;
}

// Appends rows in order; -1 (a full table) passes through every put.
struct row_writer {
    engine_property_slots* table;
    int32_t at = 0;
    void mode(property_selector_e selector, const netvideo_mode& m)
    {
        at = engine_property_put(table, &m, sizeof m, selector, at);
    }
    void scalar(property_selector_e selector, int64_t v)
    {
        at = engine_property_put(table, &v, sizeof v, selector, at);
    }
    void format(property_selector_e selector, const netaudio_format& f)
    {
        at = engine_property_put_audio(table, &f, sizeof f, selector, at);
    }
};

// Writes the rows of one medium and direction at a time through one shared writer, so a receive
// call after a send call continues behind its rows. The request and the choice are borrowed and
// must outlive it.
struct stream_rows {
    const engine_negotiation_request* r;
    const engine_codec_choice* c;
    row_writer w;
    void audio_send()
    {
        w.format(property_sel_send_format, r->send_format);
        w.format(property_sel_encoder_format, engine_audio_codec_format(c->audio_encoder, 1));
    }
    void audio_receive()
    {
        w.format(property_sel_receive_format, r->receive_format);
        w.format(property_sel_decoder_format, engine_audio_codec_format(c->audio_decoder, 1));
    }
    void video_send()
    {
        // An incomplete third mode gets no row and the later rows move up by one, so positions are
        // not fixed and values have to be found by key.
        if (engine_mode_complete(r->third_source_mode))
            w.mode(property_sel_third_source_mode, r->third_source_mode);
        w.mode(property_sel_source_mode, r->current_source_mode);
        w.mode(property_sel_encoder_limit, engine_video_codec_mode(c->video_encoder, 1));
        w.scalar(property_sel_encoder_steps, static_cast<int64_t>(steps_value(c->video_encoder)));
    }
    void video_receive()
    {
        w.mode(property_sel_receive_mode, r->receive_mode);
        w.mode(property_sel_decoder_limit, engine_video_codec_mode(c->video_decoder, 1));
        w.scalar(property_sel_decoder_steps, static_cast<int64_t>(steps_value(c->video_decoder)));
    }
};

// An empty stream name marks a work channel without a codec: one still cleared, or one a make
// function refused because its index was -1.
bool has_name(const engine_channel_desc& c) { return !netxid_is_empty(c.stream.raw); }

void clear_channel(engine_channel_desc* c)
{
    // The order matters, as the memset would wipe whatever the slot initialisation writes.
    std::memset(c, 0, sizeof *c);
    engine_property_slots_init(&c->properties);
}

uint64_t codec_channel_count(const engine_channel_list* list)
{
    uint64_t n = 0;
    for (uint64_t i = 0; list && i < list->count; ++i)
        if (list->channels[i].kind & CHANNEL_KIND_CODEC_STREAM)
            ++n;
    return n;
}

uint64_t video_available(uint32_t direction)
{
    uint8_t entry[MMFW_CODEC_VIDEO_SIZE];
    uint64_t n = 0;
    for (int32_t i = 0; netcodec_get_video(i, direction, entry) == 0; ++i)
        if (mmfw_codec_read<int32_t>(entry, MMFW_CODEC_KIND) != 0)
            ++n;
    return n;
}

// One direction and medium of an answer.
struct answer_slot {
    // True pairs the local encoder with the peer's decoder, false the local decoder with the
    // peer's encoder.
    bool send;
    int32_t medium;
    engine_channel_desc* local;  // this node's codec channel
    engine_channel_desc* peer;   // the peer's codec channel
};

// The peer's level of the medium: the first stream channel of the medium that has it.
int64_t peer_level(const engine_channel_list* peer, int32_t medium, property_key_e key)
{
    for (uint64_t i = 0; peer && i < peer->count; ++i) {
        const engine_channel_desc& c = peer->channels[i];
        // Levels are read from stream channels, so codec stream channels are skipped. Without a
        // level the result is 0, below the 8192 that engine_match_codec_by_passes asks of a side
        // for the modern order.
        if ((c.kind & CHANNEL_KIND_CODEC_STREAM) || !(c.kind & static_cast<uint32_t>(medium)))
            continue;
        const int64_t v = engine_property_get(&c.properties, key);
        if (v != PROPERTY_UNSET)
            return v;
    }
    return 0;
}

} // namespace

// The caller must have set the media bits in ch->kind, since they steer the name, the codec
// numbers and the rows. Properties are written from slot 0, and the flags are replaced, not
// merged.
int32_t engine_fill_stream_channel(local_media_settings* settings, uint32_t media_mask, const netxid* binding,
                                   int32_t broadcast, const engine_negotiation_request* r,
                                   const engine_codec_choice* c, uint32_t counter, engine_channel_desc* ch)
{
    const bool send = media_mask & static_cast<uint32_t>(r->send_mask);
    const bool receive = media_mask & static_cast<uint32_t>(r->receive_mask);
    const uint32_t kind = ch->kind;
    const bool combined_all = (kind & 0x7) == 0x7;
    // Class 2 is audio and video together, 0 audio and 1 video. A combined stream with one medium
    // is classed like a plain one: 0x5 gives 0, 0x6 gives 1.
    const int32_t media_class = combined_all ? 2 : (kind & KIND_AUDIO) ? 0 : 1;
    engine_stream_name_build(&ch->stream, broadcast ? 1 : 0, media_class, counter);

    uint32_t flags = 0, audio = FOURCC_NONE, video = FOURCC_NONE;
    if (send) {
        flags = ENGINE_STREAM_SEND;
        audio = engine_codec_fourcc(c->audio_encoder);
        video = engine_codec_fourcc(c->video_encoder);
    }
    // When the mask meets both directions the flags add up, but the decoder FourCCs replace those
    // of the encoders.
    if (receive) {
        flags |= ENGINE_STREAM_RECEIVE;
        audio = engine_codec_fourcc(c->audio_decoder);
        video = engine_codec_fourcc(c->video_decoder);
    }
    uint32_t k = kind;
    // Codec numbers go above the media bits: audio number 4 on kind 0x1 gives 0x401, video number
    // 1 on kind 0x2 gives 0x10002.
    if ((send || receive) && (kind & KIND_AUDIO))
        k |= audio_codec_number(audio) << 8;
    if (kind & KIND_VIDEO)
        k |= static_cast<uint32_t>(engine_video_codec_from_fourcc(video) & 0xFF) << 16;
    // With audio chosen but no video the top byte stays 0. With neither chosen it becomes 0xFF,
    // because container_mark has no mark of its own for FOURCC_NONE.
    if (combined_all) {
        if (!(audio != FOURCC_NONE && video == FOURCC_NONE))
            k |= container_mark(video) << 24;
    } else if (kind & KIND_COMBINED) {
        if (kind & KIND_AUDIO)
            k |= (audio == FOURCC_NONE ? 0xFFu : 0u) << 24;
        else if (kind & KIND_VIDEO)
            k |= container_mark(video) << 24;
    }
    ch->kind = k;
    ch->binding = *binding;

    stream_rows rows{r, c, row_writer{&ch->properties}};
    const uint32_t audio_mark = quality_mark(settings, local_media_audio_class);
    const uint32_t video_mark = quality_mark(settings, local_media_video_class);
    // A combined stream gets the rows of both media even if its kind names one, and the video mark
    // is its only quality mark.
    if (kind & KIND_COMBINED) {
        if (send) {
            rows.audio_send();
            rows.video_send();
            rows.w.scalar(property_sel_audio_send_level, r->audio_send_level);
            rows.w.scalar(property_sel_audio_receive_level, r->audio_receive_level);
            flags |= video_mark;
        }
        if (receive) {
            rows.audio_receive();
            rows.video_receive();
            rows.w.scalar(property_sel_video_send_level, r->video_send_level);
            rows.w.scalar(property_sel_video_receive_level, r->video_receive_level);
            flags |= video_mark;
        }
    } else if (kind & KIND_AUDIO) {
        if (send) {
            rows.audio_send();
            rows.w.scalar(property_sel_audio_send_level, r->audio_send_level);
            flags |= audio_mark;
        }
        if (receive) {
            rows.audio_receive();
            rows.w.scalar(property_sel_audio_receive_level, r->audio_receive_level);
            flags |= audio_mark;
        }
    } else if (kind & KIND_VIDEO) {
        if (send) {
            rows.video_send();
            rows.w.scalar(property_sel_video_send_level, r->video_send_level);
            flags |= video_mark;
        }
        if (receive) {
            rows.video_receive();
            rows.w.scalar(property_sel_video_receive_level, r->video_receive_level);
            flags |= video_mark;
        }
    }
    ch->flags = flags;
    return netresult_ok;
}

int32_t engine_add_stream_channels(local_media_settings* settings, uint32_t media_mask, const netxid* binding,
                                   const engine_negotiation_request* r, const engine_codec_choice* c,
                                   uint64_t send_streams, uint64_t receive_streams, int32_t broadcast,
                                   int32_t combined, engine_channel_list* list)
{
    // Stream channels take the first total places of the list, send before receive; the places
    // after them are left to the codec channels.
    const uint64_t total = send_streams + receive_streams;
    if (total > list->count)
        return netresult_refused;
    // Separate streams put audio first if it takes part: audio and video give kinds 1 and 2, video
    // alone gives 2.
    auto kinds = [&](uint64_t from, uint64_t n, int32_t all_in_one, int32_t audio, int32_t video) {
        for (uint64_t i = 0; i < n; ++i) {
            uint32_t& kind = list->channels[from + i].kind;
            if (all_in_one)
                kind = KIND_COMBINED | (audio ? KIND_AUDIO : 0) | (video ? KIND_VIDEO : 0);
            else
                kind = (i == 0 && audio) ? KIND_AUDIO : KIND_VIDEO;
        }
    };
    kinds(0, send_streams, r->send_combined, r->send_audio, r->send_video);
    kinds(send_streams, receive_streams, r->receive_combined, r->receive_audio, r->receive_video);

    const char* slots[] = {"profile.audio.slot", "profile.video.slot"};
    uint64_t counted = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const uint32_t bit = pass == 0 ? KIND_AUDIO : KIND_VIDEO;
        // The counter restarts for each medium, so streams are numbered within it. With separate
        // audio and video in both directions, the send streams get 0 and the receive streams 1.
        uint32_t counter = 0;
        for (uint64_t i = 0; i < total; ++i) {
            engine_channel_desc* ch = &list->channels[i];
            if (!(ch->kind & bit))
                continue;
            const int32_t f = engine_fill_stream_channel(settings, media_mask, binding, broadcast, r, c, counter++, ch);
            if (f < 0)
                return f;
            netxid_from_str(&ch->slot, combined ? "profile.combined.slot" : slots[pass]);
            ++counted;
        }
        // If the audio pass has filled the whole range, as with kind 0x7 in both directions, the
        // work ends here. The video pass would fill the same channels again and push counted past
        // total.
        if (counted == total)
            return netresult_ok;
    }
    return counted == total ? netresult_ok : netresult_refused;
}

int32_t engine_add_codec_channels(uint32_t media_mask, const netxid* binding, const engine_negotiation_request* r,
                                  const engine_codec_choice* c, uint64_t first, int32_t broadcast,
                                  engine_channel_list* list)
{
    uint64_t at = first;
    // A place handed out is used up even if the make function then refuses it. At the end of the
    // list the result is null and further codecs are left out.
    auto next = [&]() -> engine_channel_desc* { return at < list->count ? &list->channels[at++] : nullptr; };
    if (media_mask & static_cast<uint32_t>(r->send_mask)) {
        // A broadcast sender lists the chosen encoders, not marked as preferred, instead of
        // walking the registry.
        if (broadcast) {
            // A medium without a chosen encoder keeps its place blank.
            if (r->send_audio)
                if (engine_channel_desc* ch = next())
                    engine_make_audio_codec_channel(ch, binding, c->audio_encoder, c->audio_encoder_index, 0,
                                                    engine_audio_codec_is_hardware(c->audio_encoder));
            if (r->send_video)
                if (engine_channel_desc* ch = next())
                    engine_make_video_codec_channel(ch, binding, c->video_encoder, c->video_encoder_index, 0,
                                                    engine_video_codec_is_hardware(c->video_encoder));
            return netresult_ok;
        }
    }
    auto each_audio = [&](uint32_t direction, int32_t preferred) {
        uint8_t entry[MMFW_CODEC_AUDIO_SIZE];
        // n is the registry index and also counts entries that are not offerable, because the
        // channel's name and the test against preferred need that index. If entry 1 is not
        // offerable, entries 0 and 2 take neighbouring places but keep the numbers 0 and 2. A
        // negative preferred marks no channel.
        for (int32_t n = 0; netcodec_get_audio(n, direction, entry) == 0; ++n)
            if (engine_audio_codec_offerable(entry))
                if (engine_channel_desc* ch = next())
                    engine_make_audio_codec_channel(ch, binding, entry, n, n == preferred,
                                                    engine_audio_codec_is_hardware(entry));
    };
    auto each_video = [&](uint32_t direction, int32_t preferred) {
        uint8_t entry[MMFW_CODEC_VIDEO_SIZE];
        for (int32_t n = 0; netcodec_get_video(n, direction, entry) == 0; ++n)
            if (engine_video_codec_offerable(entry))
                if (engine_channel_desc* ch = next())
                    engine_make_video_codec_channel(ch, binding, entry, n, n == preferred,
                                                    engine_video_codec_is_hardware(entry));
    };
    // Within one walk registry order is kept. The find functions take the first fitting channel,
    // so among equal candidates the lower index wins.
    if (media_mask & static_cast<uint32_t>(r->send_mask)) {
        if (r->send_audio)
            each_audio(NETCODEC_ENCODER, r->preferred_audio_encoder);
        if (r->send_video)
            each_video(NETCODEC_ENCODER, r->preferred_video_encoder);
    }
    if (media_mask & static_cast<uint32_t>(r->receive_mask)) {
        if (r->receive_audio)
            each_audio(NETCODEC_DECODER, r->preferred_audio_decoder);
        if (r->receive_video)
            each_video(NETCODEC_DECODER, r->preferred_video_decoder);
    }
    return netresult_ok;
}

int32_t engine_build_answer_lists(local_media_settings* settings, uint32_t media_mask, const netxid* binding,
                                  engine_channel_list* offer, const engine_negotiation_request* r,
                                  const engine_peer_record* peer, int32_t broadcast, const engine_codec_choice* c,
                                  engine_work_channels* w, engine_negotiation_result* result)
{
    // The work channels start blank, because has_name later tells by the stream name whether one
    // was filled.
    for (engine_channel_desc* ch : {&w->local_audio_decoder, &w->local_video_decoder, &w->local_audio_encoder,
                                    &w->local_video_encoder, &w->peer_audio_decoder, &w->peer_video_decoder,
                                    &w->peer_audio_encoder, &w->peer_video_encoder})
        clear_channel(ch);
    result->local = result->remote = nullptr;
    engine_channel_list* peer_list = peer->list;
    const uint64_t peer_codecs = peer->mode == engine_peer_offer ? codec_channel_count(peer_list) : 0;

    // With the peer's answer at hand nothing is matched: the node's own offer becomes the local
    // list and the peer's list the remote one, both as clones.
    if (peer->mode == engine_peer_answer) {
        result->local = engine_channel_list_clone(offer);
        result->remote = engine_channel_list_clone(peer_list);
        if (result->local && result->remote)
            return netresult_ok;
        engine_channel_free(reinterpret_cast<void**>(&result->local));
        engine_channel_free(reinterpret_cast<void**>(&result->remote));
        return netresult_refused;
    }
    const bool send = media_mask & static_cast<uint32_t>(r->send_mask);
    const bool receive = media_mask & static_cast<uint32_t>(r->receive_mask);
    // A peer without codec channels gives matching nothing to work with, so the node's own choice
    // is put in place beforehand. A medium with index -1 is refused and its channel stays blank.
    if (peer_codecs == 0) {
        if (send) {
            engine_make_audio_codec_channel(&w->local_audio_encoder, binding, c->audio_encoder, c->audio_encoder_index,
                                            0, engine_audio_codec_is_hardware(c->audio_encoder));
            engine_make_video_codec_channel(&w->local_video_encoder, binding, c->video_encoder, c->video_encoder_index,
                                            0, engine_video_codec_is_hardware(c->video_encoder));
        }
        if (receive) {
            engine_make_audio_codec_channel(&w->local_audio_decoder, binding, c->audio_decoder, c->audio_decoder_index,
                                            0, engine_audio_codec_is_hardware(c->audio_decoder));
            engine_make_video_codec_channel(&w->local_video_decoder, binding, c->video_decoder, c->video_decoder_index,
                                            0, engine_video_codec_is_hardware(c->video_decoder));
        }
    }

    // Two directions times two media need four places at most. The pointers lead into *w, which
    // therefore holds the outcome after the loop.
    answer_slot slots[4];
    unsigned taking = 0;
    if (send && r->send_audio)
        slots[taking++] = {true, engine_medium_audio, &w->local_audio_encoder, &w->peer_audio_decoder};
    if (send && r->send_video)
        slots[taking++] = {true, engine_medium_video, &w->local_video_encoder, &w->peer_video_decoder};
    if (receive && r->receive_audio)
        slots[taking++] = {false, engine_medium_audio, &w->local_audio_decoder, &w->peer_audio_encoder};
    if (receive && r->receive_video)
        slots[taking++] = {false, engine_medium_video, &w->local_video_decoder, &w->peer_video_encoder};

    uint64_t answers = 0;
    for (unsigned i = 0; i < taking; ++i) {
        const answer_slot& s = slots[i];
        // Translates the local and peer view of a slot into the sender and receiver view of
        // matching. The lists are passed writable, since H.264 reconciliation may add mask rows to
        // stream channels of the offer and of the peer's list.
        engine_channel_list* sender_list = s.send ? offer : peer_list;
        engine_channel_list* receiver_list = s.send ? peer_list : offer;
        engine_channel_desc* sender_out = s.send ? s.local : s.peer;
        engine_channel_desc* receiver_out = s.send ? s.peer : s.local;
        const int32_t p = engine_match_preferred_codec(s.medium, sender_list, sender_out, receiver_list, receiver_out);
        if (p == 0) {
            ++answers;
            continue;
        }
        // 1 means that the preferences settle nothing, so the passes get their turn. A negative
        // result leaves this slot uncounted and the loop goes on.
        if (p != 1)
            continue;
        const bool audio = s.medium == engine_medium_audio;
        // The peer's opposite direction is the one that counts: when this node sends, its send
        // level meets the peer's receive level.
        const property_key_e level_key =
            s.send ? (audio ? property_key_audio_receive_level : property_key_video_receive_level)
                   : (audio ? property_key_audio_send_level : property_key_video_send_level);
        const int64_t other = peer_level(peer_list, s.medium, level_key);
        const int64_t own = s.send ? (audio ? r->audio_send_level : r->video_send_level)
                                   : (audio ? r->audio_receive_level : r->video_receive_level);
        // Levels go in as sender, then receiver. With own 9000 and other 4000, sending passes
        // 9000, 4000 and receiving passes 4000, 9000.
        const int32_t m = engine_match_codec_by_passes(s.medium, s.send ? own : other, s.send ? other : own,
                                                       sender_list, sender_out, receiver_list, receiver_out);
        if (m < 0)
            return netresult_refused;
        // Without peer codecs a match cannot be found, so the node's own choice counts as the
        // answer if it has a name.
        if (m == 0 || (peer_codecs == 0 && has_name(*s.local)))
            ++answers;
    }

    // An answer needs a stream channel and, if the peer named codecs, a codec channel in either
    // list: audio and video matched in one direction need 2 * 2 = 4 places.
    const uint64_t n = peer_codecs ? answers * 2 : answers;
    result->local = engine_channel_list_create(n);
    result->remote = engine_channel_list_create(n);
    uint64_t li = 0, ri = 0;
    auto fail = [&] {
        engine_channel_free(reinterpret_cast<void**>(&result->local));
        engine_channel_free(reinterpret_cast<void**>(&result->remote));
        return netresult_refused;
    };
    if (!result->local || !result->remote)
        return fail();
    auto put = [](engine_channel_list* list, uint64_t& at, const engine_channel_desc& ch) {
        return engine_channel_list_set(list, at++, &ch) != nullptr;
    };
    // The offer's stream channel of a codec channel, with its codec bits.
    auto stream_of = [&](const engine_channel_desc& codec) -> bool {
        // This runs after matching, so the copy includes the H.264 mask rows that reconciliation
        // wrote to the offer's stream channel.
        const engine_channel_desc* stream = engine_channel_list_find_stream(offer, codec.stream.raw);
        if (!stream)
            return false;
        engine_channel_desc copy = *stream;
        // The low byte comes from the stream, the rest from the matched codec: stream kind 0x10002
        // with codec bits 0x40000 becomes 0x40002.
        copy.kind = (copy.kind & 0xFF) | (codec.kind & ~0xFFu);
        return put(result->local, li, copy) && put(result->remote, ri, copy);
    };
    // Sending comes before receiving, and within a direction streams come before codec channels.
    // For matched audio and video being sent, the local list reads audio stream, video stream,
    // audio encoder, video encoder; the remote list has the peer's decoders in the last two
    // places.
    for (bool sending : {true, false}) {
        for (unsigned i = 0; i < taking; ++i)
            if (slots[i].send == sending && has_name(*slots[i].local) && !stream_of(*slots[i].local))
                return fail();
        if (!peer_codecs)
            continue;
        for (unsigned i = 0; i < taking; ++i) {
            if (slots[i].send != sending)
                continue;
            if (has_name(*slots[i].local) && !put(result->local, li, *slots[i].local))
                return fail();
            if (has_name(*slots[i].peer) && !put(result->remote, ri, *slots[i].peer))
                return fail();
        }
    }
    return netresult_ok;
}

int32_t engine_negotiate_formats(uint32_t media_mask, const netxid* binding, const engine_negotiation_request* r,
                                 const engine_peer_record* peer, int32_t combined, engine_negotiation_result* result)
{
    // Cleared ahead of the first return, so a refusal leaves null pointers and not the caller's
    // old values.
    result->local = result->remote = nullptr;
    int32_t broadcast;
    // The form of the name decides: p2p is tried first, p2m means broadcast, and another form is
    // refused.
    if (engine_parse_p2p_binding_name(binding) != BINDING_NAME_NONE)
        broadcast = 0;
    else if (engine_parse_p2m_binding_name(binding) != BINDING_NAME_NONE)
        broadcast = 1;
    else
        return netresult_refused;

    const bool send = media_mask & static_cast<uint32_t>(r->send_mask);
    const bool receive = media_mask & static_cast<uint32_t>(r->receive_mask);
    // Counts one stream for a combined direction with at least one medium, else one per medium.
    // Sending audio and video apart while receiving audio gives 2 + 1 = 3.
    auto streams = [](bool takes_part, int32_t all_in_one, int32_t audio, int32_t video) -> uint64_t {
        if (!takes_part)
            return 0;
        if (all_in_one && (audio || video))
            return 1;
        return (audio ? 1 : 0) + (video ? 1 : 0);
    };
    const uint64_t send_streams = streams(send, r->send_combined, r->send_audio, r->send_video);
    const uint64_t receive_streams = streams(receive, r->receive_combined, r->receive_audio, r->receive_video);
    if (send_streams + receive_streams == 0)
        return netresult_refused;

    uint64_t codecs = 0;
    if (send)
        codecs += broadcast ? send_streams
                            : (r->send_audio ? netcodec_audio_count_available(NETCODEC_ENCODER) : 0) +
                                  (r->send_video ? video_available(NETCODEC_ENCODER) : 0);
    if (receive)
        codecs += (r->receive_audio ? netcodec_audio_count_available(NETCODEC_DECODER) : 0) +
                  (r->receive_video ? video_available(NETCODEC_DECODER) : 0);

    // Loaded once, so the steps below share one settings object even if the current one is
    // replaced meanwhile.
    local_media_settings* settings = local_media_settings_current.load();
    engine_channel_list* list = engine_channel_list_create(send_streams + receive_streams + codecs);
    if (!list)
        return netresult_refused;
    auto choice = std::make_unique<engine_codec_choice>();
    auto work = std::make_unique<engine_work_channels>();
    engine_choose_codecs(static_cast<int32_t>(media_mask), r->send_mask, r->send_audio, r->send_video,
                         r->receive_mask, r->receive_audio, r->receive_video, choice.get());
    int32_t status = engine_add_stream_channels(settings, media_mask, binding, r, choice.get(), send_streams,
                                                receive_streams, broadcast, combined, list);
    if (status == 0)
        status = engine_add_codec_channels(media_mask, binding, r, choice.get(), send_streams + receive_streams,
                                           broadcast, list);
    if (status == 0) {
        // Without a peer list the result is the offer itself, and result->remote stays null.
        if (!peer || !peer->list) {
            result->local = engine_channel_list_clone(list);
            status = result->local ? netresult_ok : netresult_refused;
        } else {
            status = engine_build_answer_lists(settings, media_mask, binding, list, r, peer, broadcast, choice.get(),
                                               work.get(), result);
            // Needs the finished answer lists and the work channels filled by matching, so it
            // follows a successful build.
            if (status == 0)
                status = engine_apply_negotiated_formats(settings, media_mask, r, result->local, result->remote,
                                                         peer->list, peer->mode, peer->kind, broadcast, work.get());
        }
    }
    // Freed on success too, since the result lists are clones or were filled from copies.
    engine_channel_free(reinterpret_cast<void**>(&list));
    // A positive status counts as failure as well, and the caller sees netresult_refused whatever
    // the cause.
    if (status != 0) {
        engine_channel_free(reinterpret_cast<void**>(&result->local));
        engine_channel_free(reinterpret_cast<void**>(&result->remote));
        return netresult_refused;
    }
    return netresult_ok;
}
