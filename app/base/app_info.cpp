/*
 * Supplies the application's fixed identity values and the few derived ones, such as the host
 * label, version string and user agent. The class keeps no state, so each call builds its result
 * afresh and calls may come in any order. Derived texts go through the virtual getters: user_agent
 * draws on app_id and version_text, and version_text on version_major and version_minor, so a
 * change there reaches all of them. The host name and kernel release come from shell_platform and
 * are reduced to acceptable characters before use.
 */
#include "base/app_info.h"

#include <libintl.h>

#include <cctype>

#include "base/system_info.h"
#include "base/text_utils.h"
#include "base/platform/system.h"

namespace {

// Not a real host: the reserved ".example" domain stands in until the site
// is named, so no build ever asks a stranger's server for updates.
constexpr const char* site_host = "velmorax.example";

std::string translated(const char* text)
{
    // dgettext hands back the given text itself when the domain has no translation, so the English
    // words are the fallback. Callers add the dots afterwards, which keeps them out of the lookup
    // key.
    return dgettext("velmorax", text);
}

// The first three numbers of a kernel release ("6.1.0-18-amd64" gives
// "6.1.0"); fewer when the release has fewer, empty when it starts with none.
std::string kernel_numbers(const std::string& release)
{
    std::string numbers;
    size_t at = 0;
    for (int i = 0; i < 3 && at < release.size() && std::isdigit(static_cast<unsigned char>(release[at])); ++i) {
        size_t end = at;
        while (end < release.size() && std::isdigit(static_cast<unsigned char>(release[end])))
            ++end;
        numbers += (i ? "." : "") + release.substr(at, end - at);
        if (end >= release.size() || release[end] != '.')
            break;
        at = end + 1;
    }
    return numbers;
}

}  // namespace

int VelmoraAppInfo::reserved_number() const { return 0; }

int VelmoraAppInfo::node_code() const { return 60149; }

std::string VelmoraAppInfo::node_system_name() const { return "velmora.system"; }

std::string VelmoraAppInfo::host_label() const
{
    std::string name = shell_platform::host_name();
    if (name.empty())
        return "Linux host";
    // The replacement works byte by byte, so the name keeps its length.
    for (char& c : name)
        if (!is_display_name_byte(static_cast<unsigned char>(c)))
            c = '_';
    return "Linux " + name;
}

std::string VelmoraAppInfo::status_initializing() const { return translated("Initializing") + "..."; }

std::string VelmoraAppInfo::status_please_wait() const { return translated("Please wait") + "..."; }

std::string VelmoraAppInfo::status_no_connection() const { return translated("No connection"); }

std::string VelmoraAppInfo::status_discovery() const { return translated("Discovery") + "..."; }

std::string VelmoraAppInfo::reserved_text_a() const { return {}; }

std::string VelmoraAppInfo::reserved_text_b() const { return {}; }

std::string VelmoraAppInfo::site_url(int kind, bool secure) const
{
    return std::string(secure ? "https://" : "http://") + site_host + (kind == 1 ? "/downloads.html" : "");
}

std::string VelmoraAppInfo::app_id_alias() const { return app_id(); }

std::string VelmoraAppInfo::version_text(bool comma) const
{
    return std::to_string(version_major()) + (comma ? "," : ".") + std::to_string(version_minor());
}

std::string VelmoraAppInfo::user_agent(bool detailed) const
{
    std::string system = "Linux";
    const std::string numbers = kernel_numbers(shell_platform::kernel_release());
    if (!numbers.empty())
        system += " " + numbers;
    system += "; 64 bit; " + processor_description(detailed);
    return compose_user_agent(app_id(), version_text(false), system, "", "");
}

std::string VelmoraAppInfo::app_name(bool ignored, bool compact) const
{
    return compact ? "velmorax" : "velmora x";
}

int VelmoraAppInfo::version_major() const { return 7; }

int VelmoraAppInfo::version_minor() const { return 0; }

std::string VelmoraAppInfo::velname(bool lower) const { return lower ? "velname" : "Velname"; }

std::string VelmoraAppInfo::app_id() const { return "net.velmorax"; }

std::string VelmoraAppInfo::display_backend() const { return "Wayland"; }
