#define G_LOG_DOMAIN "velmora-tray"

#include "tray/tray_icon.h"

#include <glib.h>
#include <glibmm/main.h>
#include <openssl/rand.h>

#include <map>

#include "base/text_utils.h"
#include "tray/balloon_window.h"
#include "base/platform/status_icon.h"
#include "resources/resources.h"

namespace {

// The program's icon in the resources; other ids have no image.
constexpr uint16_t program_icon_id = 146;
// The icon is drawn from this size of the program's icon; the tray scales
// it to its own.
constexpr int tray_image_size = 64;
// The name the tray knows the icon by.
constexpr char tray_icon_name[] = "velmorax";

// The icons in the tray, by identity.
std::map<tray_guid, shell_platform::status_icon*>& tray_icons()
{
    static std::map<tray_guid, shell_platform::status_icon*> icons;
    return icons;
}

shell_platform::status_icon* find_icon(const tray_guid& guid)
{
    const auto found = tray_icons().find(guid);
    return found == tray_icons().end() ? nullptr : found->second;
}

// The program's icon as a picture; null when it cannot be read.
GdkPixbuf* program_icon_image()
{
    const std::vector<uint8_t> png = load_icon_resource(tray_image_size);
    if (png.empty())
        return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader)
        return nullptr;
    GdkPixbuf* image = nullptr;
    if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
        image = gdk_pixbuf_loader_get_pixbuf(loader);
        if (image)
            g_object_ref(image);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return image;
}

}  // namespace

std::string cut_to_utf16_units(const std::string& text, size_t max_units)
{
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    // g_utf8_make_valid repairs zero bytes to U+FFFD as well, so its
    // result is one C string holding every character.
    const gchar* end = valid + strlen(valid);
    const gchar* cut = valid;
    size_t units = 0;
    while (cut < end) {
        const gunichar c = g_utf8_get_char(cut);
        // Characters above the basic plane take a surrogate pair.
        const size_t width = c > 0xFFFF ? 2 : 1;
        if (units + width > max_units)
            break;
        units += width;
        cut = g_utf8_next_char(cut);
    }
    std::string result(valid, static_cast<size_t>(cut - valid));
    g_free(valid);
    return result;
}

std::shared_ptr<ZUMenu> ZUMenu::instance()
{
    static const std::shared_ptr<ZUMenu> one = [] {
        std::shared_ptr<ZUMenu> made(new ZUMenu());
        // A new identity in every run; without random bytes the icon still
        // needs one that differs from the zero identity.
        if (RAND_bytes(made->guid.data(), static_cast<int>(made->guid.size())) != 1)
            made->guid[0] = 1;
        return made;
    }();
    return one->shared_from_this();
}

ZUMenu::ZUMenu() = default;

ZUMenu::~ZUMenu()
{
    balloon_timeout_.disconnect();
    icon_timeout_.disconnect();
}

int ZUMenu::add_icon(int32_t icon_id, GdkWindow* owner, const tray_guid& guid)
{
    if (find_icon(guid) || !shell_platform::system_tray_present())
        return -1;
    GdkPixbuf* image = (static_cast<uint32_t>(icon_id) & 0xFFFF) == program_icon_id ? program_icon_image() : nullptr;
    shell_platform::status_icon* icon = shell_platform::status_icon_new(image, tray_icon_name);
    if (image)
        g_object_unref(image);
    if (!icon)
        return -1;
    tray_icons()[guid] = icon;
    return 0;
}

bool ZUMenu::remove_icon(const tray_guid& guid)
{
    const auto found = tray_icons().find(guid);
    if (found == tray_icons().end())
        return false;
    shell_platform::status_icon_free(found->second);
    tray_icons().erase(found);
    return true;
}

void ZUMenu::show_balloon(const std::string& title, const std::string& text)
{
    const std::string shown_title = cut_to_utf16_units(title, balloon_title_units);
    const std::string shown_text = cut_to_utf16_units(text, balloon_text_units);
    g_message("%s: %s", shown_title.c_str(), shown_text.c_str());

    if (!persistent)
        add_icon(icon_id, window, guid);
    if (shell_platform::status_icon* icon = find_icon(guid))
        shell_platform::status_icon_set_tooltip(icon, shown_title + "\n" + shown_text);
    // A tooltip is seen only by who points at the icon: the balloon itself
    // is a window of its own, with or without a tray.
    balloon_window::show(shown_title, shown_text);

    // A balloon keeps its full time even when it follows another closely:
    // the earlier balloon's timeouts would clear its text and take its
    // icon out early.
    balloon_timeout_.disconnect();
    balloon_timeout_ = Glib::signal_timeout().connect(
        [this] {
            on_balloon_timeout();
            return false;
        },
        balloon_display_ms);
    if (!persistent) {
        icon_timeout_.disconnect();
        icon_timeout_ = Glib::signal_timeout().connect(
            [this] {
                on_icon_timeout();
                return false;
            },
            balloon_icon_lifetime_ms);
    }
}

void ZUMenu::on_balloon_timeout()
{
    balloon_window::hide();
    if (shell_platform::status_icon* icon = find_icon(guid))
        shell_platform::status_icon_set_tooltip(icon, "");
}

void ZUMenu::on_icon_timeout()
{
    remove_icon(guid);
}

bool ZUMenu::icon_present(const tray_guid& guid) const
{
    return find_icon(guid) != nullptr;
}

bool ZUMenu::icon_embedded(const tray_guid& guid) const
{
    const shell_platform::status_icon* icon = find_icon(guid);
    return icon && shell_platform::status_icon_embedded(icon);
}

std::string ZUMenu::icon_tooltip(const tray_guid& guid) const
{
    const shell_platform::status_icon* icon = find_icon(guid);
    return icon ? shell_platform::status_icon_tooltip(icon) : std::string();
}
