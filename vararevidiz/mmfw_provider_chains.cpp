// A provider's element chains.
#include "mmfw_provider_chains.h"

#include "mmfw_branch.h"
#include "mmfw_frame.h"
#include "mmfw_types.h"

namespace {

// Appends e to the branch; on failure destroys it. e, or null.
mmfw_element* append(mmfw_branch* branch, mmfw_element* e)
{
    if (e && mmfw_branch_append(branch, e) != 0)
        mmfw_element_destroy(&e);
    return e;
}

} // namespace

int mmfw_provider_mux_branch(mmfw_branch* branch, uint32_t flags, mmfw_sample_fn sample, const uint64_t* context,
                             mmfw_element** appsink)
{
    if (!branch || !appsink)
        return -1;
    *appsink = nullptr;
    const uint32_t muxed = flags & (MMFW_MEDIA_AUDIO | MMFW_MEDIA_VIDEO | MMFW_MEDIA_MUXED | 0xFF000000u);
    // A container without a muxer has the factory "unknown", which cannot be made.
    if (!append(branch, mmfw_element_create_generic(MMFW_ROLE_MUXER, muxed, 1, "muxer", nullptr, nullptr, nullptr,
                                                    0, 0)))
        return -1;
    mmfw_element* sink = append(branch, mmfw_element_create_generic(MMFW_ROLE_APPSINK, muxed, 1, nullptr, nullptr,
                                                                    nullptr, nullptr, 0, 0));
    if (!sink || mmfw_appsink_set_callbacks(sink, sample, context, nullptr, nullptr) != 0)
        return -1;
    *appsink = sink;
    return 0;
}
