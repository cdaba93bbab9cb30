/*
 * Builds GStreamer pipelines from numeric ids and flags, and can print the result as launch text.
 * The source functions fill descriptors and the encoder function returns a preset wrapper. The
 * caller gathers top-level wrappers into a list and gives it to build, which takes ownership even
 * when it fails. Two lists carry the state: owned says what must be destroyed, order says what is
 * linked, and after a merge or an inserted transfer they differ.
 */
#include "encode_chain.h"

#include <cstring>

#include "mmfw_codec.h"
#include "mmfw_codec_presets.h"
#include "mmfw_link.h"
#include "mmfw_names.h"

namespace mmfw_chain {

namespace {

bool make_source(source* out, uint32_t flags, int audio_api, int video_api, const char* name)
{
    netbuf display{};
    display.data = reinterpret_cast<uint8_t*>(const_cast<char*>(name));
    // The length counts the terminating zero, so "vtest" gives 6.
    display.capacity = display.length = std::strlen(name) + 1;
    netxid id;
    netxid_format(&id, "%s", name);
    out->handle.slot[0] = mmfw_source_new(&out->handle.ops, &id, &display, MMFW_ROLE_CAPTURE, MMFW_SOURCE_TEST, flags,
                                          nullptr, 0, 0, audio_api, video_api);
    // The descriptor already sits in slot 0, so the destructor of the source struct releases it
    // even if a later setup step fails.
    return out->handle.slot[0] != nullptr;
}

bool same_kind(const mmfw_element* a, const mmfw_element* b)
{
    // Equal factory names are enough, even when roles or ids differ.
    return (a->role == b->role && a->element_id == b->element_id) || std::strcmp(a->factory, b->factory) == 0;
}

// Neither side ANY or unknown: the pair is worth a transfer check.
bool caps_known(mmfw_element* a, mmfw_element* b)
{
    return mmfw_element_caps_is_any(a, 1) == 0 && mmfw_element_caps_is_any(b, 0) == 0;
}

} // namespace

bool video_test_source(source* out, uint32_t width, uint32_t height, uint32_t rate)
{
    if (!make_source(out, mmfw_video_flags(MMFW_VIDEO_RAW), 0, MMFW_VAPI_SOFTWARE, "vtest"))
        return false;
    mmfw_source* s = out->handle.slot[0];
    const mmfw_source_ops& o = out->handle.ops;
    netvideo_mode mode{width, height, rate, 1};
    // The chain stops at the first step that fails. Width, height and rate go into both the caps
    // text and the mode value, so a change must reach both: 640, 480 and 30 give "width=640,
    // height=480, framerate=(fraction)30/1".
    return o.set_factory_name(s, mmfw_video_source_factory(MMFW_VAPI_SOFTWARE, 1)) == 0 &&
           o.append_caps(s, "video/x-raw") == 0 &&
           o.append_caps_format(s, "width=%u, height=%u, framerate=(fraction)%u/1, format=(string)I420", width,
                                height, rate) == 0 &&
           o.set_fourcc(s, netfourcc("I420")) == 0 && o.set_value(s, MMFW_KEY_CURRENT_MODE, &mode, sizeof mode) == 0 &&
           o.set_property(s, mmfw_property_int("pattern", 18)) == 0 &&
           o.set_property(s, mmfw_property_bool("is-live", 1)) == 0 &&
           o.set_property(s, mmfw_property_bool("do-timestamp", 1)) == 0 &&
           o.set_property(s, mmfw_property_int("horizontal-speed", 1)) == 0;
}

bool audio_test_source(source* out)
{
    if (!make_source(out, mmfw_audio_flags(MMFW_AUDIO_RAW), MMFW_AAPI_SOFTWARE, 0, "atest"))
        return false;
    mmfw_source* s = out->handle.slot[0];
    const mmfw_source_ops& o = out->handle.ops;
    // Must agree with the caps string below. At 2 channels of 16 bits a frame is 4 bytes, so the
    // blocksize of 2048 is 512 frames, about 10.7 ms at 48 kHz.
    mmfw_audio_format format{48000, 2, 16, MMFW_BYTE_ORDER_LE, 'S', {}};
    return o.set_factory_name(s, mmfw_audio_source_factory(MMFW_AAPI_SOFTWARE, 1)) == 0 &&
           o.set_caps(s, "audio/x-raw, rate=48000, channels=2, layout=(string)interleaved, format=(string)S16LE") ==
               0 &&
           o.set_value(s, MMFW_KEY_AUDIO_FORMAT, &format, sizeof format) == 0 &&
           o.set_property(s, mmfw_property_bool("is-live", 1)) == 0 &&
           o.set_property(s, mmfw_property_uint("blocksize", 2048)) == 0;
}

mmfw_element* encoder(int id, uint32_t flags, uint32_t group, uint64_t bitrate)
{
    uint8_t audio[MMFW_CODEC_AUDIO_RECORD_SIZE] = {};
    uint8_t video[MMFW_CODEC_VIDEO_RECORD_SIZE] = {};
    bool is_video = mmfw_flags_video(flags);
    uint8_t* record = is_video ? video : audio;
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_DIRECTION, 1);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_KIND, 1);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_API, 1);
    mmfw_codec_write<int32_t>(record, MMFW_CODEC_IMPL_ID, id);
    if (is_video) {
        mmfw_codec_write<uint64_t>(video, MMFW_CODEC_PROFILES, MMFW_PROFILE_BASELINE | MMFW_PROFILE_MAIN);
        mmfw_codec_write<uint64_t>(video, MMFW_CODEC_REQ_PROFILE, MMFW_PROFILE_MAIN);
    }
    // The record is an input to the factory lookup, so its fields have to be written before this
    // call.
    const char* factory = mmfw_codec_factory_name(MMFW_ROLE_ENCODER, id, flags, record);
    mmfw_element* w = mmfw_element_create(nullptr, MMFW_ROLE_ENCODER, id, flags, 1, factory,
                                          mmfw_element_role_name(MMFW_ROLE_ENCODER, id, flags), nullptr, 0, nullptr,
                                          is_video ? nullptr : audio, is_video ? video : nullptr, 0, 1);
    // Audio skips the key-frame preset, so group has no effect there; the bit rate applies to both
    // media. After a failed preset, the return relies on the destroy call having cleared w through
    // its address.
    if (w && ((is_video && mmfw_element_preset_keyframe_interval(w, &group) != 0) ||
              mmfw_element_preset_bitrate(w, bitrate) != 0))
        mmfw_element_destroy(&w);
    return w;
}

bool build(chain* c, const std::vector<mmfw_element*>& tops)
{
    // Ownership is taken before anything can fail, so destroy reaches the wrappers on each error
    // path. Pass a new or destroyed chain: owned is overwritten here, while order is appended to.
    c->owned = tops;
    c->pipeline = mmfw_element_create_generic(MMFW_ROLE_PIPELINE, 0, 1, nullptr, nullptr, nullptr, nullptr, 0, 0);
    bool ok = c->pipeline != nullptr;
    for (mmfw_element* top : tops) {
        // A null entry, such as a failed encoder, fails the build, so callers need not check
        // first.
        if (!top) {
            ok = false;
            continue;
        }
        mmfw_element* arranged[16];
        size_t n = mmfw_element_chain(top, arranged, 16);
        // A count above 16 fails the build before the copy loop could read past the array.
        ok = ok && n <= 16;
        for (size_t i = 0; ok && i < n; ++i)
            c->order.push_back(arranged[i]);
    }
    // Like neighbours become one.
    for (size_t i = 0; ok && i + 1 < c->order.size(); ++i) {
        mmfw_element *a = c->order[i], *b = c->order[i + 1];
        if (!same_kind(a, b))
            continue;
        mmfw_element* merged = mmfw_element_merge(a, b);
        if (!merged)
            return destroy(c), false;
        // The merged wrapper is in no list yet; without this entry destroy would miss it. Sources
        // a and b without a holder stay in owned, so freeing them here would free them twice.
        c->owned.push_back(merged);
        c->order[i] = merged;
        c->order.erase(c->order.begin() + static_cast<long>(i) + 1);
        for (mmfw_element* old : {a, b})
            if (old->holder)
                mmfw_element_destroy(&old); // a companion; top-level wrappers go with the chain
    }
    // A transfer where two memory back-ends meet.
    for (size_t i = 0; ok && i + 1 < c->order.size(); ++i) {
        if (!caps_known(c->order[i], c->order[i + 1]))
            continue;
        // Null means no transfer is inserted and is not treated as an error.
        if (mmfw_element* bridge = mmfw_memory_transfer_create(c->order[i], c->order[i + 1])) {
            c->owned.push_back(bridge);
            c->order.insert(c->order.begin() + static_cast<long>(i) + 1, bridge);
            // Steps over the bridge. With a, b, c and a bridge t after a, the order is a, t, b, c
            // and the next pair checked is b, c, not t, b.
            ++i;
        }
    }
    // GStreamer links elements inside a common bin, so adding must finish before linking starts.
    for (size_t i = 0; ok && i < c->order.size(); ++i)
        ok = mmfw_pipeline_add_element(c->pipeline, c->order[i]) == 0;
    for (size_t i = 0; ok && i + 1 < c->order.size(); ++i)
        ok = mmfw_element_link(c->order[i], c->order[i + 1]) == 0;
    if (!ok)
        destroy(c);
    return ok;
}

void destroy(chain* c)
{
    // Elements must be stopped before they are released, so this comes first.
    if (c->pipeline)
        mmfw_element_stop(c->pipeline);
    for (mmfw_element*& w : c->owned)
        mmfw_element_destroy(&w);
    mmfw_element_destroy(&c->pipeline);
    c->owned.clear();
    c->order.clear();
}

std::string describe(const std::vector<mmfw_element*>& order)
{
    std::string text;
    for (mmfw_element* w : order) {
        if (!text.empty())
            text += " ! ";
        if (w->role == MMFW_ROLE_CAPSFILTER) {
            text += w->caps;
            continue;
        }
        text += w->factory;
        GPtrArray* list = w->lists[MMFW_LIST_ELEMENT];
        for (guint i = 0; i < list->len; ++i) {
            auto* p = static_cast<mmfw_property*>(g_ptr_array_index(list, i));
            // Reads the class of the live element, so the wrapper must already have one.
            if (!g_object_class_find_property(G_OBJECT_GET_CLASS(w->element), p->name))
                continue; // skipped by the wrapper too
            gchar* v = gst_value_serialize(&p->value);
            text += std::string(" ") + p->name + "=" + v;
            g_free(v);
        }
        if (w->role == MMFW_ROLE_APPSINK)
            text += " wait-on-eos=false";
    }
    return text;
}

mmfw_element* find(chain* c, int role)
{
    // Searches order rather than owned, so a wrapper replaced by a merge is not returned. The
    // chain keeps ownership of the result.
    for (mmfw_element* w : c->order)
        if (w->role == role)
            return w;
    return nullptr;
}

} // namespace mmfw_chain
