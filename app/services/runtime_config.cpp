/*
 * Supplies the two shared configuration objects, the fixed source identifiers and by-value copies
 * of encoder profiles.
 */
#include "services/runtime_config.h"

#include <cstring>

namespace {

ZTRawName text_id(const char (&text)[33])
{
    ZTRawName id;
    // Copies the 32 characters and leaves out the literal's closing NUL.
    std::memcpy(id.data(), text, id.size());
    return id;
}

} // namespace

const ZTRawName no_source_id = text_id("FD48624DC5EA4FFE8D3250FFDB875AFC");
const ZTRawName default_source_id = text_id("4DD8585565C0473D9CBBEFABB2DA57AA");

std::shared_ptr<ZTConfig> ZTConfig::instance()
{
    static std::shared_ptr<ZTConfig> holder(new ZTConfig());
    return holder->shared_from_this();
}

void ZTConfig::write_processing(int column, int32_t value)
{
    if (column < 0 || column > 3)
        return;
    // A 0 marks a free slot: writing 19, 13 and 7 to an empty column keeps 19 above 13 and drops
    // 7. Writing 0 leaves the slot free.
    if (processing[0][column] == 0)
        processing[0][column] = value;
    else if (processing[1][column] == 0)
        processing[1][column] = value;
}

std::shared_ptr<ZTInitConfig> ZTInitConfig::instance()
{
    static std::shared_ptr<ZTInitConfig> holder(new ZTInitConfig());
    return holder->shared_from_this();
}

ZTAudioEncoderProfile copy_audio_encoder_profile(const ZTAudioEncoderProfile& profile)
{
    return profile;
}

ZTVideoEncoderProfile copy_video_encoder_profile(const ZTVideoEncoderProfile& profile)
{
    return profile;
}
