#include "services/media_records.h"

#include <cstring>

namespace {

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
