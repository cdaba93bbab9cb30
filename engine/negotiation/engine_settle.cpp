// Settled video modes and audio formats of a binding.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "engine_negotiation.h"
#include "local_media_settings.h"
#include "net/property_slots.h"
#include "runtime/netresult.h"

namespace {

constexpr uint32_t DEFAULT_WIDTH_STEP = 64;
constexpr uint32_t DEFAULT_HEIGHT_STEP = 32;

// The audio format every send direction settles on.
constexpr netaudio_format FIXED_FORMAT{48000, 2, 16, NETAUDIO_ORDER_LE, 'S', {0, 0, 0}};

// Both 0 and all ones count as absent, so a field filled with either value never takes part in a
// limit or a step.
bool term_valid(uint32_t v) { return v != 0 && v != 0xFFFFFFFFu; }

// a's rate below b's (rates as numerator / denominator; numerators alone
// when a denominator is 0).
bool rate_below(const netvideo_mode& a, const netvideo_mode& b)
{
    // This also avoids a false tie: with a zero denominator the cross products below would no
    // longer compare the two rates.
    if (a.rate_den == 0 || b.rate_den == 0)
        return a.rate_num < b.rate_num;
    // Cross multiplication in 64 bits compares exactly, without division or overflow. For
    // 30000/1001 against 30/1 it tests 30000 < 30030, so the first is the lower rate.
    return static_cast<uint64_t>(a.rate_num) * b.rate_den < static_cast<uint64_t>(b.rate_num) * a.rate_den;
}

// The lower rate of current and other; a tie keeps other's.
void lower_rate(netvideo_mode& current, const netvideo_mode& other)
{
    // Numerator and denominator are copied as a pair, never mixed. On a tie such as 60/2 against
    // 30/1 the result is written as 30/1. An all-zero rate would win here, so callers must keep
    // out modes whose rate is unknown.
    if (!rate_below(current, other)) {
        current.rate_num = other.rate_num;
        current.rate_den = other.rate_den;
    }
}

// Each side is cut on its own, which can change the picture's shape: 1920x1080 against 1280x1024
// gives 1280x1024. Callers that need the source's shape fit it again afterwards.
void min_size(netvideo_mode& m, const netvideo_mode& other)
{
    m.width = std::min(m.width, other.width);
    m.height = std::min(m.height, other.height);
}

// The product is formed in 64 bits before the division, and the fraction is dropped: 1080 * 1080 /
// 1920 gives 607. The divisor must not be 0.
uint32_t scaled(uint64_t a, uint64_t b, uint64_t divisor) { return static_cast<uint32_t>(a * b / divisor); }

// Reports no success or failure of its own; the mode starts zeroed, and whoever uses it has to
// test it for completeness.
netvideo_mode read_mode(const engine_property_slots* t, property_key_e key)
{
    netvideo_mode m{};
    engine_property_get_mode(&m, t, key);
    return m;
}

void read_steps(uint32_t out[2], const engine_property_slots* t, property_key_e key)
{
    // The pair is zeroed first because steps_for reads zeros as "no steps given" and then falls
    // back to the defaults.
    out[0] = out[1] = 0;
    engine_property_get_pair(out, t, key);
}

netaudio_format read_format(const engine_property_slots* t, property_key_e key)
{
    netaudio_format f{};
    engine_property_get_audio_format(&f, t, key);
    return f;
}

// Steps of a set, or 64 x 32 when incomplete, each raised to the codec's.
void steps_for(const uint32_t set_steps[2], const void* descriptor, uint32_t* width_step, uint32_t* height_step)
{
    // The pair counts as a whole: steps of 16 and 0 are both dropped in favour of 64 and 32. The
    // codec's own step can then only raise a value, so 64 against a codec step of 128 gives 128.
    const bool complete = term_valid(set_steps[0]) && term_valid(set_steps[1]);
    *width_step = std::max(complete ? set_steps[0] : DEFAULT_WIDTH_STEP,
                           mmfw_codec_read<uint32_t>(descriptor, ENGINE_CODEC_VIDEO_WIDTH_STEP));
    *height_step = std::max(complete ? set_steps[1] : DEFAULT_HEIGHT_STEP,
                            mmfw_codec_read<uint32_t>(descriptor, ENGINE_CODEC_VIDEO_HEIGHT_STEP));
}

// Lets landscape and portrait modes be compared by size alone: 1280x720 and 720x1280 are equal
// here.
uint32_t long_side(const netvideo_mode& m) { return std::max(m.width, m.height); }

// The registry index a codec channel names: the 8 hex digits after "codec.".
bool index_of(const engine_channel_desc& channel, int32_t* index)
{
    // The field starts at offset 6, just past the prefix, and is read as hex: digits 0000001a give
    // index 26. On failure the caller's index stays as it was.
    uint64_t v = 0;
    if (netxid_parse_hex_field(&v, channel.stream.raw, 6, 8) != 0)
        return false;
    *index = static_cast<int32_t>(v);
    return true;
}

// Compares the full id and returns the first match, or null for a null list. The pointer leads
// into the list itself, so it is valid only as long as the list's channels stay in place.
const engine_channel_desc* find_stream_channel(const engine_channel_list* list, const netxid& name)
{
    for (uint64_t i = 0; list && i < list->count; ++i) {
        const engine_channel_desc& c = list->channels[i];
        if (!(c.kind & CHANNEL_KIND_CODEC_STREAM) && c.kind != 0 &&
            std::memcmp(c.stream.raw, name.raw, NETXID_SIZE) == 0)
            return &c;
    }
    return nullptr;
}

// Decides where the gather functions look for an offer's limits: in the matched codec channels of
// the work set, or in the stream channel itself.
bool has_codec_channels(const engine_channel_list* list)
{
    for (uint64_t i = 0; list && i < list->count; ++i)
        if (list->channels[i].kind & CHANNEL_KIND_CODEC_STREAM)
            return true;
    return false;
}

// Collects the peer's values from its stream channel so that the settle functions need not know
// which of the three layouts they came from: an offer with codec channels, an offer without them,
// or an answer.
engine_video_set gather_video(const engine_channel_desc& own, int32_t mode, bool with_codecs,
                              const engine_work_channels* w)
{
    const engine_property_slots* o = &own.properties;
    engine_video_set s{};
    s.third_source_mode = read_mode(o, property_key_third_source_mode);
    s.current_source_mode = read_mode(o, property_key_source_mode);
    s.receive_mode = read_mode(o, property_key_receive_mode);
    // The work channels are consulted only for an offer that listed codecs. The source and receive
    // modes above still come from the stream channel.
    if (mode == engine_peer_offer && with_codecs) {
        s.encoder_limit = read_mode(&w->peer_video_encoder.properties, property_key_encoder_largest);
        read_steps(s.encoder_steps, &w->peer_video_encoder.properties, property_key_encoder_steps);
        s.decoder_limit = read_mode(&w->peer_video_decoder.properties, property_key_decoder_largest);
        read_steps(s.decoder_steps, &w->peer_video_decoder.properties, property_key_decoder_steps);
        return s;
    }
    // An answer is written from the peer's side, so the two limits change places: what the peer
    // decodes is what this node encodes. settle_video then stores encoder_limit as the send mode.
    // The steps are not exchanged, as settle_video uses them only for an offer.
    const bool answer = mode == engine_peer_answer;
    s.encoder_limit = read_mode(o, answer ? property_key_decoder_limit : property_key_encoder_limit);
    s.decoder_limit = read_mode(o, answer ? property_key_encoder_limit : property_key_decoder_limit);
    read_steps(s.encoder_steps, o, property_key_encoder_steps);
    read_steps(s.decoder_steps, o, property_key_decoder_steps);
    return s;
}

engine_audio_set gather_audio(const engine_channel_desc& own, int32_t mode, bool with_codecs,
                              const engine_work_channels* w)
{
    const engine_property_slots* o = &own.properties;
    engine_audio_set s{};
    s.send_format = read_format(o, property_key_send_format);
    s.receive_format = read_format(o, property_key_receive_format);
    if (mode == engine_peer_offer && with_codecs) {
        s.encoder_format = read_format(&w->peer_audio_encoder.properties, property_key_encoder_format2);
        s.decoder_format = read_format(&w->peer_audio_decoder.properties, property_key_decoder_format2);
    } else {
        // Same exchange as for video: in an answer the peer's decoder format becomes
        // encoder_format, which settle_audio stores as the send format.
        const bool answer = mode == engine_peer_answer;
        s.encoder_format = read_format(o, answer ? property_key_decoder_format : property_key_encoder_format);
        s.decoder_format = read_format(o, answer ? property_key_encoder_format : property_key_decoder_format);
    }
    return s;
}

// Folds a null settings pointer and every non-zero result of the settings store into
// netresult_refused, so callers have a single failure value to pass on.
int32_t store(local_media_settings* settings, unsigned slot, const void* value, uint64_t size)
{
    if (!settings)
        return netresult_refused;
    return local_media_settings_store(settings, slot, value, size) == 0 ? netresult_ok : netresult_refused;
}

// Handles the two directions independently. An offer with incomplete formats is no error: that
// direction stores nothing and the result is still netresult_ok. When neither mask meets the media
// mask, the mode is not even looked at.
int32_t settle_audio(local_media_settings* settings, uint32_t media_mask, const engine_negotiation_request* r,
                     const engine_audio_set& set, int32_t mode, engine_property_slots* local,
                     engine_property_slots* remote)
{
    if (media_mask & static_cast<uint32_t>(r->send_mask)) {
        if (mode == engine_peer_offer) {
            // The peer's announced formats only have to be complete: every
            // sender encodes the fixed format.
            if (netaudio_format_valid(set.decoder_format) && netaudio_format_valid(set.receive_format)) {
                // Both answer lists get the same format under the same key, so the peer reads what
                // this node stores as its own send format.
                engine_property_set_audio_format(local, &FIXED_FORMAT, property_key_encoder_format);
                engine_property_set_audio_format(remote, &FIXED_FORMAT, property_key_encoder_format);
                if (store(settings, local_media_send_format, &FIXED_FORMAT, sizeof FIXED_FORMAT) != 0)
                    return netresult_refused;
            }
        } else if (mode == engine_peer_answer) {
            if (store(settings, local_media_send_format, &set.encoder_format, sizeof set.encoder_format) != 0)
                return netresult_refused;
        } else {
            // A direction that takes part needs a peer mode of offer or answer; any other value
            // ends the whole negotiation step.
            return netresult_refused;
        }
    }
    if (media_mask & static_cast<uint32_t>(r->receive_mask)) {
        if (mode == engine_peer_offer) {
            // The store is the last term of the condition, so it runs only when both announced
            // formats are valid. Unlike the send side, nothing is written into the answer
            // channels.
            if (netaudio_format_valid(set.send_format) && netaudio_format_valid(set.encoder_format) &&
                store(settings, local_media_receive_format, &FIXED_FORMAT, sizeof FIXED_FORMAT) != 0)
                return netresult_refused;
        } else if (mode == engine_peer_answer) {
            if (store(settings, local_media_receive_format, &set.decoder_format, sizeof set.decoder_format) != 0)
                return netresult_refused;
        } else {
            return netresult_refused;
        }
    }
    return netresult_ok;
}

// For an offer, turns the chosen work channel into a codec descriptor and lets the mode be
// computed from it; for an answer, stores the limit the peer sent back. Send is handled before
// receive, and a failure in receive leaves the send mode stored.
int32_t settle_video(local_media_settings* settings, int32_t broadcast, uint32_t media_mask,
                     const engine_negotiation_request* r, const engine_video_set& set,
                     const engine_work_channels* w, int32_t mode, engine_property_slots* local,
                     engine_property_slots* remote)
{
    // One buffer serves both directions: the decoder's descriptor may overwrite the encoder's,
    // which is no longer needed by then.
    uint8_t descriptor[MMFW_CODEC_VIDEO_SIZE];
    int32_t index = -1;
    if (media_mask & static_cast<uint32_t>(r->send_mask)) {
        if (mode == engine_peer_offer) {
            // The order of the terms matters: the index must be parsed before the registry is
            // read, and the descriptor must be filled before it is used. Only a negative result is
            // a failure, so netresult_no passes as success with nothing stored.
            if (!index_of(w->local_video_encoder, &index) ||
                netcodec_get_video(index, NETCODEC_ENCODER, descriptor) != 0 ||
                engine_settle_send_video_mode(settings, broadcast, r, descriptor, &set, local, remote) < 0)
                return netresult_refused;
        } else if (mode == engine_peer_answer) {
            if (store(settings, local_media_send_mode, &set.encoder_limit, sizeof set.encoder_limit) != 0)
                return netresult_refused;
        } else {
            return netresult_refused;
        }
    }
    if (media_mask & static_cast<uint32_t>(r->receive_mask)) {
        if (mode == engine_peer_offer) {
            if (!index_of(w->local_video_decoder, &index) ||
                netcodec_get_video(index, NETCODEC_DECODER, descriptor) != 0 ||
                engine_settle_receive_video_mode(settings, broadcast, r, descriptor, &set) < 0)
                return netresult_refused;
        } else if (mode == engine_peer_answer) {
            if (store(settings, local_media_receive_mode, &set.decoder_limit, sizeof set.decoder_limit) != 0)
                return netresult_refused;
        } else {
            return netresult_refused;
        }
    }
    return netresult_ok;
}

} // namespace

// For a call, starts from the encoder's limit, lowers it by each other limit, fits it to the
// source's shape and rounds it to the steps. For a broadcast, takes over the mode already held in
// the settings.
int32_t engine_settle_send_video_mode(local_media_settings* settings, int32_t broadcast,
                                      const engine_negotiation_request* r, const void* encoder,
                                      const engine_video_set* set, engine_property_slots* local_slots,
                                      engine_property_slots* remote_slots)
{
    if (!engine_mode_complete(set->receive_mode) || !engine_mode_complete(set->decoder_limit))
        return netresult_no;
    const netvideo_mode em = engine_video_codec_mode(encoder, 1);
    const netvideo_mode& dl = set->decoder_limit;
    // n supplies the shape and the upper size. The fallback mode already carries the scale factor,
    // so it is divided out again: 1920x1080 at scale 1.5 becomes 1280x720. A scale of 0 means no
    // division.
    netvideo_mode n = r->first_source_mode;
    if (!engine_mode_complete(n)) {
        n = r->current_source_mode;
        if (r->scale != 0) {
            n.width = static_cast<uint32_t>(n.width / r->scale);
            n.height = static_cast<uint32_t>(n.height / r->scale);
        }
    }
    uint32_t width_step, height_step;
    steps_for(set->decoder_steps, encoder, &width_step, &height_step);
    // With a square source both sides use the larger step, 64 and 64 instead of 64 and 32, so that
    // rounding treats them alike.
    const netvideo_mode& current = r->current_source_mode;
    if (current.width == current.height && term_valid(current.width))
        width_step = height_step = std::max(width_step, height_step);

    netvideo_mode m{};
    // The broadcast mode must have been set beforehand, as engine_broadcast_video_mode does. None
    // of the limits or steps gathered above are applied to it.
    if (broadcast == 1) {
        if (settings)
            m = local_media_settings_broadcast_mode(settings);
    } else {
        // Rate and size are lowered separately, so the result may take its rate from one limit and
        // its width or height from others.
        m = em;
        lower_rate(m, dl);
        min_size(m, dl);
        if (engine_mode_complete(r->stored_source_mode)) {
            lower_rate(m, r->stored_source_mode);
            min_size(m, r->stored_source_mode);
        }
        lower_rate(m, engine_mode_complete(r->first_source_mode) ? r->first_source_mode : r->current_source_mode);
        min_size(m, n);
        // Guards the divisions below, which use n's sides as divisors.
        if (n.width == 0 || n.height == 0 || m.width == 0 || m.height == 0)
            return netresult_refused;
        // Compares the two shapes by cross product and shrinks the side that is too long. Source
        // 1920x1080 in a 1280x1024 box keeps the width and gets height 1080 * 1280 / 1920 = 720;
        // source 1080x1920 in a 1080x1080 box gets width 607.
        if (static_cast<uint64_t>(n.width) * m.height <= static_cast<uint64_t>(m.width) * n.height)
            m.width = scaled(n.width, m.height, n.height);
        else
            m.height = scaled(n.height, m.width, n.width);
        m = netvideo_mode_round(m, width_step, height_step);
        bool clamped = false;
        // Needed after the rounding, since a side that comes back above a limit would ask more
        // than the codec accepts. It only ever lowers a side.
        auto clamp = [&](const netvideo_mode& limit) {
            if (m.width > limit.width) {
                m.width = limit.width;
                clamped = true;
            }
            if (m.height > limit.height) {
                m.height = limit.height;
                clamped = true;
            }
        };
        clamp(em);
        if (!clamped)
            clamp(dl);
        // A limit need not be a multiple of the step, so a clamped mode is cut down to the grid:
        // height 1080 with step 32 becomes 1056. Both sides are cut, and a step of 0 skips the
        // modulo.
        if (clamped) {
            m.width -= width_step ? m.width % width_step : 0;
            m.height -= height_step ? m.height % height_step : 0;
        }
    }
    if (!engine_mode_complete(m))
        return netresult_refused;
    engine_property_set_mode(local_slots, &m, property_key_encoder_limit);
    engine_property_set_mode(remote_slots, &m, property_key_encoder_limit);
    return store(settings, local_media_send_mode, &m, sizeof m);
}

// Predicts the mode the peer will send, from this node's limits and the peer's. Nothing is written
// into the answer lists; the result goes only to the settings.
int32_t engine_settle_receive_video_mode(local_media_settings* settings, int32_t broadcast,
                                         const engine_negotiation_request* r, const void* decoder,
                                         const engine_video_set* set)
{
    const netvideo_mode& s = set->current_source_mode;
    const netvideo_mode& e = set->encoder_limit;
    // The peer's two modes are required, while this node's own are optional. This also guarantees
    // that both searches below find a candidate, so size and rate are never null when they are
    // read.
    if (!engine_mode_complete(s) || !engine_mode_complete(e))
        return netresult_no;
    // Outside a call with broadcast 0, the peer's encoder limit is taken unchanged, without steps
    // or rounding.
    netvideo_mode m = e;
    if (broadcast == 0) {
        const netvideo_mode d = engine_video_codec_mode(decoder, 1);
        // Candidates in order; a later one wins a tie; absent modes take no part.
        const netvideo_mode* candidates[] = {&r->receive_mode, &d, &s, &e};
        const netvideo_mode* size = nullptr;
        const netvideo_mode* rate = nullptr;
        for (const netvideo_mode* c : candidates) {
            if (!engine_mode_complete(*c))
                continue;
            // Picks one whole mode by its longer side instead of taking the minimum of each side.
            if (!size || long_side(*c) <= long_side(*size))
                size = c;
        }
        // The order differs from the size search: the decoder comes first, so on equal rates the
        // receive mode's spelling replaces the decoder's, and the peer's encoder limit has the
        // last word.
        for (const netvideo_mode* c : {&d, &r->receive_mode, &s, &e}) {
            if (!engine_mode_complete(*c))
                continue;
            if (!rate || !rate_below(*rate, *c))
                rate = c;
        }
        m = netvideo_mode{size->width, size->height, rate->rate_num, rate->rate_den};
        // The chosen height is replaced so that the picture has the shape of the peer's encoder
        // limit: width 1280 with a limit of 1920x1080 gives 1280 * 1080 / 1920 = 720.
        m.height = scaled(m.width, e.height, e.width);
        uint32_t width_step, height_step;
        steps_for(set->encoder_steps, decoder, &width_step, &height_step);
        m = netvideo_mode_round(m, width_step, height_step);
    }
    return store(settings, local_media_receive_mode, &m, sizeof m);
}

// Walks the peer's list, pairs each stream channel with its entries in both answers by id, and
// gathers and settles audio before video. It stops at the first failure; what earlier channels
// stored or wrote stays in place.
int32_t engine_apply_negotiated_formats(local_media_settings* settings, uint32_t media_mask,
                                        const engine_negotiation_request* r, engine_channel_list* local,
                                        engine_channel_list* remote, const engine_channel_list* peer_list,
                                        int32_t peer_mode, int32_t peer_kind, int32_t broadcast,
                                        const engine_work_channels* w)
{
    const bool with_codecs = has_codec_channels(peer_list);
    for (uint64_t i = 0; peer_list && i < peer_list->count; ++i) {
        const engine_channel_desc& own = peer_list->channels[i];
        if ((own.kind & CHANNEL_KIND_CODEC_STREAM) || own.kind == 0)
            continue;
        // The lookup works on const lists, but both answer lists are passed in as writable, and
        // the settle functions write into their properties.
        auto* remote_channel = const_cast<engine_channel_desc*>(find_stream_channel(remote, own.stream));
        // A channel absent from the remote answer was not kept and is passed over. Once it is
        // there, its local counterpart must exist too, or the two answers disagree.
        if (!remote_channel)
            continue;
        auto* local_channel = const_cast<engine_channel_desc*>(find_stream_channel(local, own.stream));
        if (!local_channel)
            return netresult_refused;
        // The profile serves only as a gate here; its value does not influence the modes. Null
        // settings give -1 and so end in netresult_bad_argument, but only once a kept channel is
        // reached.
        const int32_t profile = !settings ? -1
                                : broadcast == 1 ? local_media_settings_quality(settings, local_media_broadcast_profile)
                                                 : local_media_settings_quality(settings, local_media_p2p_profile);
        if (broadcast == -1 || profile == -1)
            return netresult_bad_argument;
        // The kind bits are tested one by one, so a combined channel with both 0x1 and 0x2 set
        // goes through audio and then video.
        if (local_channel->kind & 0x1) {
            const int32_t a = settle_audio(settings, media_mask, r, gather_audio(own, peer_mode, with_codecs, w),
                                           peer_mode, &local_channel->properties, &remote_channel->properties);
            if (a < 0)
                return a;
        }
        if (local_channel->kind & 0x2) {
            const int32_t v = settle_video(settings, broadcast, media_mask, r,
                                           gather_video(own, peer_mode, with_codecs, w), w, peer_mode,
                                           &local_channel->properties, &remote_channel->properties);
            if (v < 0)
                return v;
        }
    }
    return netresult_ok;
}

// Works in stages: profile size in the source's shape, then the source as upper bound, then the
// encoder's and the caller's limits, then the shape again, then rounding. source must not be null;
// limit and out may be.
int32_t engine_broadcast_video_mode(local_media_settings* settings, const netvideo_mode* source,
                                    const netvideo_mode* limit, netvideo_mode* out)
{
    static const netvideo_mode profiles[] = {{3840, 2160, 60, 1}, {768, 432, 30, 1}, {1280, 720, 30, 1}};
    const int32_t profile = settings ? local_media_settings_quality(settings, local_media_broadcast_profile) : -1;
    // Keeps the table index in range and also rejects null settings, so the later write to the
    // settings has a valid pointer.
    if (profile < 0 || profile > 2)
        return netresult_refused;
    auto choice = std::make_unique<engine_codec_choice>();
    engine_choose_codecs(0x2, 0x2, 0, 1, 0, 0, 0, choice.get());
    // Without a usable video encoder the limit is a zeroed mode, which the completeness test in
    // the limit loop is there to leave out.
    const netvideo_mode encoder_limit =
        choice->video_encoder_index >= 0 ? engine_video_codec_mode(choice->video_encoder, 1) : netvideo_mode{};
    const netvideo_mode& p = profiles[profile];
    const netvideo_mode& s = *source;

    netvideo_mode m = p;
    if (s.width != 0 && s.height != 0) {
        // A square source counts as landscape. The profile's longer side is kept and the other
        // follows the source: 1600x1200 with profile 1280x720 gives 1280x960, and 1080x1920 gives
        // 720x1280.
        const bool same = (s.width >= s.height) == (p.width >= p.height);
        if (same)
            m.height = scaled(s.height, p.width, s.width);
        else {
            m.width = scaled(p.width, s.width, s.height);
            m.height = p.width;
        }
    } else if ((s.width >= s.height) != (p.width >= p.height)) {
        std::swap(m.width, m.height);
    }
    // An unknown rate has to be left out, because a zero numerator would count as the lowest rate.
    if (term_valid(s.rate_num) && term_valid(s.rate_den))
        lower_rate(m, s);
    // Keeps a small source from being enlarged to the profile's size before rounding.
    if (s.width != 0 && s.height != 0)
        min_size(m, s);
    for (const netvideo_mode* l : {&encoder_limit, limit}) {
        if (l && engine_mode_complete(*l)) {
            lower_rate(m, *l);
            min_size(m, *l);
        }
    }
    // The per-side minimums may have bent the shape, so it is fitted to the source once more:
    // 1280x960 cut to 1280x720 by a limit becomes 960x720 for a 1600x1200 source.
    if (s.width != 0 && s.height != 0 && m.width != 0 && m.height != 0) {
        if (static_cast<uint64_t>(s.width) * m.height <= static_cast<uint64_t>(m.width) * s.height)
            m.width = scaled(m.height, s.width, s.height);
        else
            m.height = scaled(s.height, m.width, s.width);
    }
    // Square pictures use 64 for both sides so that they round alike; others use 64 across and 32
    // down.
    m = netvideo_mode_round(m, 64, m.width == m.height ? 64 : 32);
    if (!engine_mode_complete(m))
        return netresult_refused;
    // Stored only after the final check, so a refusal leaves both the settings' earlier mode and
    // the caller's out value unchanged.
    local_media_settings_set_broadcast_mode(settings, &m);
    if (out)
        *out = m;
    return netresult_ok;
}
