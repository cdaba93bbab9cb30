// Value records the notification centre hands to the windows: a binding, its
// statistics, the totals of a broadcast, a media stream and a network
// interface of the node. Every 32-byte name is the raw name of a core
// identifier, copied as it stands. The windows copy what they keep.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine_reports.h"
#include "net/binding_records.h"
#include "runtime/nethost.h"
#include "runtime/netmedia.h"

using ZTRawName = std::array<uint8_t, 32>;

// An IPv4 address and port, both in network byte order, without padding.
#pragma pack(push, 1)
struct ZTNetAddress {
    uint32_t address = 0;
    uint16_t port = 0;
};
#pragma pack(pop)
static_assert(sizeof(ZTNetAddress) == 6, "ZTNetAddress layout");

struct ZTMediaBindDescriptor {
    ZTMediaBindDescriptor() = default;
    ZTMediaBindDescriptor(const uint8_t* channel, const uint8_t* peer, const uint8_t* aux, const uint8_t* sequence,
                          const int32_t& kind, const std::string& text);
    // From a binding descriptor: its four addresses, kind word and the text
    // of its first 128-byte block up to the first NUL.
    explicit ZTMediaBindDescriptor(const engine_session_desc& desc);

    ZTRawName channel_name{}; // "p2p.bnd.%08X.chnl" (point to point) or "p2m.bnd.%08X.chnl" (broadcast)
    ZTRawName peer_id{};      // the remote peer's node id
    ZTRawName aux_name{};     // the descriptor's third name, unchanged
    ZTRawName sequence_id{};  // "bnd.seq." and 16 hexadecimal digits
    int32_t kind = 0;         // the binder channel's mode
    std::string text;
};

// The statistics of one binding over the last 1000 ms. "send" blocks count
// what this node sent, "receive" blocks what it received; flags bit 2 means
// AES-256, bit 1 AES-128.
struct ZTMediaChannelInfo {
    ZTMediaChannelInfo() = default;
    explicit ZTMediaChannelInfo(const engine_channel_statistics& record);

    netaudio_format audio_send_format_a{};
    netaudio_format audio_send_format_b{};
    int32_t audio_send_flags = 0;
    uint64_t audio_send_bytes = 0;
    netvideo_mode video_send_mode_a{}; // the mode the viewer asked to receive
    netvideo_mode video_send_mode_b{}; // the mode of the pictures sent (the encoder's)
    int32_t video_send_flags = 0;
    uint64_t video_send_bytes = 0;
    netaudio_format audio_receive_format_a{};
    netaudio_format audio_receive_format_b{};
    int32_t audio_receive_flags = 0;
    uint64_t audio_receive_bytes = 0;
    netvideo_mode video_receive_mode_a{}; // the streamer's capture mode, as it offered it
    netvideo_mode video_receive_mode_b{}; // the mode of the pictures received
    int32_t video_receive_flags = 0;
    uint64_t video_receive_bytes = 0;
    ZTMediaBindDescriptor binding; // text empty
    uint64_t connected_ms = 0;     // since the binding was first seen bound
};

// The totals of the local broadcast over the last 1000 ms.
struct ZTMediaTotalInfo {
    ZTMediaTotalInfo() = default;
    explicit ZTMediaTotalInfo(const engine_total_statistics& record);

    netaudio_format audio_format{};
    netvideo_mode video_mode{};
    int32_t value = 0;
    uint64_t audio_bytes = 0;
    uint64_t video_bytes = 0;
    uint64_t elapsed_ms = 0; // since the broadcast's first totals
    uint64_t bindings = 0;   // bound bindings counted in the sums
};

// A media stream that started or stopped.
struct ZTMediaStreamDescriptor {
    ZTMediaStreamDescriptor() = default;
    explicit ZTMediaStreamDescriptor(const engine_stream_event& record);

    ZTRawName name_a{};
    ZTRawName name_b{};
    ZTRawName stream_name{}; // "stream.%08X" or "split.stream.%08X"
    int32_t value_a = 0;     // the main window follows only streams where it is 0
    int32_t value_b = 0;
    int32_t value_c = 0;
};

// A network interface of the node.
struct ZTNetInterface {
    ZTNetInterface() = default;
    // From an interface event's adapter record: `id` is its word at 8, the
    // texts end at their first NUL (or the end of the field).
    explicit ZTNetInterface(const nethost_adapter& record);

    int32_t id = 0;
    ZTNetAddress address_a;
    ZTNetAddress address_b;
    ZTNetAddress address_c;
    std::string name;
    std::string description;
};
