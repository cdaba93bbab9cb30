/*
 * Asks the VA-API driver behind the first render node that opens how large a picture it can decode
 * for a codec. The answer starts as 1920x1080 and is replaced only when a wanted profile reports
 * both limits, so each failure on the way simply keeps that default. Display and descriptor live
 * for one call, and nothing is cached.
 */
#include "platform/vaapi.h"

#include <fcntl.h>
#include <unistd.h>
#include <va/va.h>
#include <va/va_drm.h>

#include <cstdio>
#include <vector>

namespace {

// The profiles tried per codec, in order.
std::vector<VAProfile> codec_profiles(int codec)
{
    // An unknown codec gives an empty list, which ends the query before a device is opened.
    switch (codec) {
    case 2: return {VAProfileH264High, VAProfileH264Main, VAProfileH264ConstrainedBaseline};
    case 3: return {VAProfileHEVCMain};
    case 4: return {VAProfileVP8Version0_3};
    case 5: return {VAProfileVP9Profile0};
    case 6: return {VAProfileAV1Profile0};
    default: return {};
    }
}

int open_first_render_node()
{
    // DRM numbers render nodes from 128; one that is missing or may not be opened is passed over.
    for (int i = 128; i < 192; ++i) {
        char path[64];
        std::snprintf(path, sizeof path, "/dev/dri/renderD%d", i);
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

} // namespace

void mmfw_vaapi_decoder_limit(int codec, uint32_t* width, uint32_t* height)
{
    *width = 1920;
    *height = 1080;
    std::vector<VAProfile> wanted = codec_profiles(codec);
    if (wanted.empty())
        return;
    int fd = open_first_render_node();
    if (fd < 0)
        return;
    VADisplay display = vaGetDisplayDRM(fd);
    int major = 0, minor = 0;
    if (display && vaInitialize(display, &major, &minor) == VA_STATUS_SUCCESS) {
        // The driver fills up to the maximum number of profiles and reports the real count, to
        // which the list is then cut.
        std::vector<VAProfile> listed(static_cast<size_t>(vaMaxNumProfiles(display)));
        int count = 0;
        if (!listed.empty() && vaQueryConfigProfiles(display, listed.data(), &count) == VA_STATUS_SUCCESS) {
            listed.resize(static_cast<size_t>(count));
            bool done = false;
            // The order of wanted decides, not the driver's: if it lists Main before High, High is
            // still asked first, and Main only if High reports no limits.
            for (VAProfile p : wanted) {
                for (VAProfile have : listed) {
                    if (have != p || done)
                        continue;
                    VAConfigAttrib attribs[2] = {{VAConfigAttribMaxPictureWidth, 0}, {VAConfigAttribMaxPictureHeight, 0}};
                    if (vaGetConfigAttributes(display, p, VAEntrypointVLD, attribs, 2) == VA_STATUS_SUCCESS &&
                        attribs[0].value != VA_ATTRIB_NOT_SUPPORTED && attribs[1].value != VA_ATTRIB_NOT_SUPPORTED &&
                        attribs[0].value && attribs[1].value) {
                        *width = attribs[0].value;
                        *height = attribs[1].value;
                        done = true;
                    }
                }
            }
        }
        vaTerminate(display);
    }
    // libva works on this descriptor, so it is closed only after vaTerminate.
    close(fd);
}
