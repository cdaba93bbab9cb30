#include "resources/resources.h"

#include <mutex>

#include "resources/pictures/picture_table.h"

// Made by glib-compile-resources (resources.cmake). The text bundle's own
// registration functions are renamed there: GLib's g_static_resource_init
// links the bundle into a list of its own, and a second call before
// g_static_resource_fini links it to itself, so that the next look-up
// anywhere in the process never ends. The exported pair below guards them.
extern "C" {
void html_bundle_init(void);
void html_bundle_fini(void);
GResource* velmora_assets_get_resource(void);
void velmora_assets_register_resource(void);
}

namespace {

std::mutex html_guard;
bool html_registered = false;

std::vector<uint8_t> lookup_bytes(GResource* resource, const std::string& path)
{
    if (!resource)
        return {};
    GBytes* bytes = g_resource_lookup_data(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes)
        return {};
    gsize size = 0;
    const auto* data = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
    std::vector<uint8_t> out(data, data + size);
    g_bytes_unref(bytes);
    return out;
}

// The bundle of pictures and interface definitions, registered with GLib on
// the first call (so that "resource://" addresses reach it too).
GResource* assets()
{
    static std::once_flag registered;
    std::call_once(registered, velmora_assets_register_resource);
    return velmora_assets_get_resource();
}

}  // namespace

extern "C" void html_register_resource(void)
{
    std::lock_guard lock(html_guard);
    if (html_registered)
        return;
    html_bundle_init();
    html_registered = true;
}

extern "C" void html_unregister_resource(void)
{
    std::lock_guard lock(html_guard);
    if (!html_registered)
        return;
    html_bundle_fini();
    html_registered = false;
}

std::string read_resource_text(GResource* resource, const std::string& path)
{
    if (!resource)
        return {};
    g_resource_ref(resource);
    const std::vector<uint8_t> bytes = lookup_bytes(resource, path);
    g_resource_unref(resource);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> load_png_resource(uint32_t id)
{
    return lookup_bytes(assets(), "/net/velmora/png/" + std::to_string(id & 0xFFFF) + ".png");
}

std::string read_interface_definition(const std::string& top_level_id)
{
    if (top_level_id.empty() || top_level_id.find('/') != std::string::npos)
        return {};
    const std::vector<uint8_t> bytes = lookup_bytes(assets(), "/net/velmora/ui/" + top_level_id + ".ui");
    return std::string(bytes.begin(), bytes.end());
}

std::vector<uint8_t> load_icon_resource(int size)
{
    for (int drawn : pictures::kIconSizes) {
        if (drawn == size) {
            const std::string side = std::to_string(size);
            return lookup_bytes(assets(), std::string(pictures::kIconResourceRoot) + "/" + side + "x" + side +
                                              "/apps/" + pictures::kIconName + ".png");
        }
    }
    return {};
}

std::span<const int> icon_resource_sizes()
{
    return pictures::kIconSizes;
}
