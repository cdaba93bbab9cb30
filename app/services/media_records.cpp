/*
 * Builds the value records from the engine's and the node's raw structures. Each constructor
 * copies the names, formats and texts it takes, so a record doesn't point back into its source.
 * The binding and its statistics share one path: both pass their four addresses to the constructor
 * that takes raw names, and copy_block then fills the four media blocks.
 */
#include "services/media_records.h"

#include <cstddef>
#include <cstring>

namespace {

// A null name becomes 32 zero bytes, the same as in a default record. Any other pointer must have
// 32 readable bytes, whatever the length of the text in them.
void copy_name(ZTRawName& to, const uint8_t* from)
{
    if (from)
        std::memcpy(to.data(), from, to.size());
    else
        to.fill(0);
}

} // namespace

ZTMediaBindDescriptor::ZTMediaBindDescriptor(const uint8_t* channel, const uint8_t* peer, const uint8_t* aux,
                                             const uint8_t* sequence, const int32_t& k, const std::string& t)
    : kind(k), text(t)
{
    copy_name(channel_name, channel);
    copy_name(peer_id, peer);
    copy_name(aux_name, aux);
    copy_name(sequence_id, sequence);
}

namespace {

// A text field: its bytes up to the first NUL, or all of them.
std::string field_text(const void* field, size_t size)
{
    const auto* bytes = static_cast<const char*>(field);
    // The search stops at the field's end, so a field without a NUL is taken whole: 128 such bytes
    // give a 128-character text.
    const void* end = std::memchr(bytes, 0, size);
    return std::string(bytes, end ? static_cast<const char*>(end) - bytes : size);
}

// The first block of a binding descriptor's text.
constexpr size_t bind_text_block = 128;

// Serves audio and video blocks alike, telling them apart by whether the block has a peer_format
// member. The test must be if constexpr: the branch not taken names members the block lacks and
// would not compile. In both cases the peer's side goes to a and the local side to b, for sending
// as well as receiving.
template <class Statistics> void copy_block(const Statistics& block, auto& format_a, auto& format_b, int32_t& flags,
                                            uint64_t& bytes)
{
    if constexpr (requires { block.peer_format; }) {
        format_a = block.peer_format;
        format_b = block.local_format;
    } else {
        format_a = block.peer_mode;
        format_b = block.local_mode;
    }
    flags = block.codec_word;
    bytes = block.bytes;
}

} // namespace

// The record's node address becomes peer_id and its endpoint address aux_name.
ZTMediaBindDescriptor::ZTMediaBindDescriptor(const engine_session_desc& desc)
    : ZTMediaBindDescriptor(desc.addresses.address[engine_address_channel].raw,
                            desc.addresses.address[engine_address_node].raw,
                            desc.addresses.address[engine_address_endpoint].raw,
                            desc.addresses.address[engine_address_sequence].raw, desc.kind,
                            field_text(desc.text, bind_text_block))
{
}

ZTMediaChannelInfo::ZTMediaChannelInfo(const engine_channel_statistics& r)
    : binding(r.addresses.address[engine_address_channel].raw, r.addresses.address[engine_address_node].raw,
              r.addresses.address[engine_address_endpoint].raw, r.addresses.address[engine_address_sequence].raw,
              r.kind, std::string()),
      connected_ms(r.bound_ms)
{
    copy_block(r.audio_out, audio_send_format_a, audio_send_format_b, audio_send_flags, audio_send_bytes);
    copy_block(r.video_out, video_send_mode_a, video_send_mode_b, video_send_flags, video_send_bytes);
    copy_block(r.audio_in, audio_receive_format_a, audio_receive_format_b, audio_receive_flags, audio_receive_bytes);
    copy_block(r.video_in, video_receive_mode_a, video_receive_mode_b, video_receive_flags, video_receive_bytes);
}

ZTMediaTotalInfo::ZTMediaTotalInfo(const engine_total_statistics& r)
    : audio_format(r.audio_format), video_mode(r.video_mode), value(r.value), audio_bytes(r.audio_bytes),
      video_bytes(r.video_bytes), elapsed_ms(r.elapsed_ms), bindings(r.bindings)
{
}

// The three values change places: a record with 5, 6, 7 in value gives value_a = 7, value_b = 5
// and value_c = 6.
ZTMediaStreamDescriptor::ZTMediaStreamDescriptor(const engine_stream_event& r)
    : value_a(r.value[2]), value_b(r.value[0]), value_c(r.value[1])
{
    copy_name(name_a, r.binding.raw);
    copy_name(name_b, r.slot.raw);
    copy_name(stream_name, r.stream.raw);
}

ZTNetInterface::ZTNetInterface(const nethost_adapter& r)
    : id(static_cast<int32_t>(r.flags)), name(field_text(r.id, sizeof r.id)),
      description(field_text(r.description, sizeof r.description))
{
    // The adapter record is packed: copy its address words out by value.
    address_a = {r.address, r.port};
    address_b = {r.mask, r.mask_port};
    // The third port is the first word of the transport's reserved bytes.
    address_c.address = r.broadcast;
    // Copies just the port's two bytes, unconverted, so they keep the order they have in the
    // record, as the other two ports do.
    std::memcpy(&address_c.port, r.reserved, sizeof address_c.port);
}
