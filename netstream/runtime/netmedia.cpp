/*
 * Keeps four codec registries, one for each pairing of audio or video with encoder or decoder, and
 * provides helpers for video modes and pixel formats. Publishing, reading, rewriting and removing
 * descriptors all find their registry through one locked lookup, which yields nothing before
 * netcodec_registries_init or after netcodec_registries_term. Descriptors are handled as raw bytes
 * of a fixed size per family, with single fields read at known offsets. The mode and pixel format
 * helpers use no shared state.
 */
#include "runtime/netmedia.h"

#include <cstring>
#include <mutex>

#include "runtime/netblob.h"
#include "runtime/netbytes.h"
#include "runtime/netmem.h"
#include "runtime/nettable.h"
#include "runtime/netxid.h"

// Codec registries.

namespace {

struct codec_registries {
    netblob_registry* audio_enc;
    netblob_registry* audio_dec;
    netblob_registry* video_enc;
    netblob_registry* video_dec;
};

// Guards the codecs pointer, not the work done on a registry afterwards; termination therefore has
// to come after the last use of a registry obtained from the lookup.
std::mutex codec_lock;
codec_registries* codecs = nullptr;

netblob_registry* codec_registry(bool video, uint32_t direction)
{
    std::lock_guard<std::mutex> guard(codec_lock);
    if (!codecs)
        return nullptr;
    if (direction == NETCODEC_ENCODER)
        return video ? codecs->video_enc : codecs->audio_enc;
    if (direction == NETCODEC_DECODER)
        return video ? codecs->video_dec : codecs->audio_dec;
    // An unknown direction looks to callers just like registries that were never set up.
    return nullptr;
}

int codec_publish(const void* descriptor, int flag, bool video)
{
    if (!descriptor)
        return -1;
    // The first four bytes of the descriptor name its direction, so the descriptor itself selects
    // the registry and the name prefix. The caller must supply the full NETCODEC_*_SIZE bytes for
    // the family.
    uint32_t direction = netbytes_read<uint32_t>(descriptor, 0);
    netblob_registry* registry = codec_registry(video, direction);
    if (!registry)
        return -1;
    const char* family = video ? (direction == NETCODEC_ENCODER ? "video.enc." : "video.dec.")
                               : (direction == NETCODEC_ENCODER ? "audio.enc." : "audio.dec.");
    // The index is the number of entries already present, and a zero flag sets its top bit: with
    // three entries, a nonzero flag gives 3 and a zero flag 0x80000003.
    uint32_t index = netblob_count(registry);
    if (!flag)
        index += 0x80000000u;
    return netblob_put(registry, family, index, 2, descriptor, video ? NETCODEC_VIDEO_SIZE : NETCODEC_AUDIO_SIZE);
}

int codec_get(int32_t n, uint32_t direction, void* out, bool video)
{
    if (!out || n < 0)
        return -1;
    netblob_registry* registry = codec_registry(video, direction);
    if (!registry)
        return -1;
    int r = netblob_get(registry, n, out, video ? NETCODEC_VIDEO_SIZE : NETCODEC_AUDIO_SIZE);
    return r == 0 ? 0 : -1;
}

} // namespace

uint32_t netcodec_count(int video, uint32_t direction) { return netblob_count(codec_registry(video != 0, direction)); }

int netcodec_write_video(int32_t n, uint32_t direction, const void* descriptor)
{
    netblob_registry* registry = codec_registry(true, direction);
    if (!registry || !descriptor)
        return -1;
    return netblob_write(registry, n, descriptor, NETCODEC_VIDEO_SIZE) == 0 ? 0 : -1;
}

int netcodec_registries_init()
{
    std::lock_guard<std::mutex> guard(codec_lock);
    // A second init fails and leaves the existing registries untouched.
    if (codecs)
        return -1;
    auto* made = netmem_new<codec_registries>();
    if (!made)
        return -1;
    netblob_registry** slots[] = {&made->audio_enc, &made->audio_dec, &made->video_enc, &made->video_dec};
    for (auto* slot : slots) {
        *slot = netblob_registry_create(0);
        if (!*slot) {
            for (auto* other : slots)
                netblob_registry_destroy(other);
            netmem_delete(&made);
            return -1;
        }
    }
    // Set only once all four registries exist, so a failed init leaves codecs null and can be
    // tried again.
    codecs = made;
    return 0;
}

void netcodec_registries_term()
{
    codec_registries* gone;
    {
        // The pointer is detached under the lock and the registries are destroyed outside it.
        // Later lookups find null, and a repeated call returns without doing anything.
        std::lock_guard<std::mutex> guard(codec_lock);
        gone = codecs;
        codecs = nullptr;
    }
    if (!gone)
        return;
    netblob_registry_destroy(&gone->audio_enc);
    netblob_registry_destroy(&gone->audio_dec);
    netblob_registry_destroy(&gone->video_enc);
    netblob_registry_destroy(&gone->video_dec);
    netmem_delete(&gone);
}

int netcodec_publish_audio(const void* descriptor, int flag)
{
    return codec_publish(descriptor, flag, false);
}

int netcodec_publish_video(const void* descriptor, int flag)
{
    return codec_publish(descriptor, flag, true);
}

int netcodec_get_audio(int32_t n, uint32_t direction, void* out)
{
    return codec_get(n, direction, out, false);
}

int netcodec_get_video(int32_t n, uint32_t direction, void* out)
{
    return codec_get(n, direction, out, true);
}

int netcodec_remove_first(int video, uint32_t direction)
{
    netblob_registry* registry = codec_registry(video != 0, direction);
    if (!registry)
        return -1;
    nettable_item* item = nettable_first(registry->table);
    if (!item)
        return 1;
    // The key is copied out while the reader hold on the table still protects the item; after the
    // release, item must not be touched. The removal then works from the copy.
    uint8_t key[NETXID_SIZE];
    std::memcpy(key, item->key.raw, NETXID_SIZE);
    nettable_release_reader(registry->table);
    nettable_remove(registry->table, key);
    return 0;
}

uint64_t netcodec_audio_count_available(uint32_t direction)
{
    netblob_registry* registry = codec_registry(false, direction);
    if (!registry)
        return 0;
    uint32_t live = netblob_count(registry);
    uint64_t available = 0;
    uint8_t descriptor[NETCODEC_AUDIO_SIZE];
    for (uint32_t i = 0; i < live; ++i) {
        // One failed read discards the partial count and answers 0, for example when an entry
        // disappears during the loop.
        if (netcodec_get_audio(static_cast<int32_t>(i), direction, descriptor) != 0)
            return 0;
        // An entry counts when its 32-bit field at offset 4 is nonzero: values 1, 0, 1 give 2.
        if (netbytes_read<uint32_t>(descriptor, 4) != 0)
            ++available;
    }
    return available;
}

int netcodec_video_modes_differ(const void* descriptor)
{
    if (!descriptor)
        return 1;
    netvideo_mode first, second;
    // Copied rather than cast, so the descriptor needs no particular alignment.
    std::memcpy(&first, static_cast<const uint8_t*>(descriptor) + NETCODEC_VIDEO_EVAL_MODE1_OFFSET, sizeof first);
    std::memcpy(&second, static_cast<const uint8_t*>(descriptor) + NETCODEC_VIDEO_EVAL_MODE2_OFFSET, sizeof second);
    const uint32_t fields[] = {first.width,  first.height,  first.rate_num,  first.rate_den,
                               second.width, second.height, second.rate_num, second.rate_den};
    // A field of 0 or all ones makes the answer 1 even when both modes are identical, so 0 means
    // two fully specified, equal modes.
    for (uint32_t f : fields)
        if (f == 0 || f == 0xFFFFFFFFu)
            return 1;
    return netvideo_mode_equals(first, second) ? 0 : 1;
}

// Video modes.

bool netvideo_mode_equals(netvideo_mode a, netvideo_mode b)
{
    // Rates are compared field by field without reducing the fraction, so 60/1 and 120/2 count as
    // different.
    return a.width == b.width && a.height == b.height && a.rate_num == b.rate_num && a.rate_den == b.rate_den;
}

namespace {

uint32_t round_to_step(uint32_t value, uint32_t step)
{
    if (value == 0 || step <= 1)
        return value;
    // A remainder of at least step / 2 goes up. With step 16, 1080 leaves 8 and becomes 1088, 1079
    // leaves 7 and becomes 1072, and 5 becomes 0.
    uint32_t rest = value % step;
    if (rest < step / 2)
        return value - rest;
    // The sum is formed in 64 bits because it can pass the 32-bit range; in that case the value
    // goes down instead: 0xFFFFFFFF with step 16 gives 0xFFFFFFF0.
    uint64_t up = static_cast<uint64_t>(value) - rest + step;
    return up > 0xFFFFFFFFu ? value - rest : static_cast<uint32_t>(up);
}

} // namespace

// Works on its own copy of the mode and leaves the rate alone. A step of 0 or 1 keeps that
// dimension as it is.
netvideo_mode netvideo_mode_round(netvideo_mode mode, uint32_t width_step, uint32_t height_step)
{
    mode.width = round_to_step(mode.width, width_step);
    mode.height = round_to_step(mode.height, height_step);
    return mode;
}

// Bits are averaged over all planes: I420 has 8 for luma plus two chroma planes at quarter
// resolution, 8 + 2 + 2 = 12. An unlisted code gives 0, which callers must check before dividing
// by the result.
uint32_t netfourcc_bits_per_pixel(uint32_t fourcc)
{
    static const struct {
        uint32_t fourcc;
        uint32_t bits;
    } table[] = {
        {netfourcc("I420"), 12}, {netfourcc("NV12"), 12}, {netfourcc("NV21"), 12}, {netfourcc("YV12"), 12},
        {netfourcc("I422"), 16}, {netfourcc("NV16"), 16}, {netfourcc("NV61"), 16}, {netfourcc("YV16"), 16},
        {netfourcc("YUY2"), 16}, {netfourcc("UYVY"), 16}, {netfourcc("I444"), 24}, {netfourcc("NV24"), 24},
        {netfourcc("NV42"), 24}, {netfourcc("YV24"), 24}, {netfourcc("RGBA"), 32}, {netfourcc("BGRA"), 32},
        {netfourcc("ARGB"), 32}, {netfourcc("ABGR"), 32}, {netfourcc("xRGB"), 32}, {netfourcc("xBGR"), 32},
        {netfourcc("RGBx"), 32}, {netfourcc("BGRx"), 32},
    };
    for (const auto& row : table)
        if (row.fourcc == fourcc)
            return row.bits;
    return 0;
}
