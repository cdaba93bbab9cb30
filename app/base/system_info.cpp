/*
 * Turns raw platform readings into values the shell can use, with fallbacks where a reading is
 * missing. processor_description joins vendor, brand and processor count into one line: a vendor
 * counts only if it is in the known list, while the brand is merely cut at its first unprintable
 * byte.
 */
#include "base/system_info.h"

#include <glib.h>

#include <array>
#include <string_view>

#include "base/platform/system.h"

namespace {

// Vendor texts that processor identification leaf 0 can report.
constexpr std::array<std::string_view, 32> known_vendors = {
    "AMDisbetter!", "AuthenticAMD", "CentaurHauls", "CyrixInstead", "GenuineIntel", "GenuineIotel",
    "TransmetaCPU", "GenuineTMx86", "Geode by NSC", "NexGenDriven", "RiseRiseRise", "SiS SiS SiS ",
    "UMC UMC UMC ", "VIA VIA VIA ", "Vortex86 SoC", "  Shanghai  ", "HygonGenuine", "Genuine  RDC",
    "E2K MACHINE", "GenuineAO486", "MiSTer AO486", "bhyve bhyve ", "KVMKVMKVM", "TCGTCGTCGTCG",
    "Microsoft Hv", "MicrosoftXTA", " lrpepyh  vr", "VMwareVMware", "XenVMMXenVMM", "ACRNACRNACRN",
    " QNXQVMBSQG ", "VirtualApple",
};

// The brand text ends at its first byte below 32 or above 127; 127 shows as "?".
std::string processor_brand()
{
    std::string bytes = shell_platform::cpu_brand_bytes();
    // The fallback covers only a processor without brand leaves; a brand that starts with a zero
    // byte comes back empty, and processor_description then leaves it out.
    if (bytes.empty())
        return "i386 General CPU";
    std::string brand;
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 32 || b > 127)
            break;
        brand.push_back(b == 127 ? '?' : c);
    }
    return brand;
}

}  // namespace

display_mode current_display_mode()
{
    display_mode mode = default_display_mode;
    if (!shell_platform::primary_display_mode(&mode))
        return default_display_mode;
    // The rate is 0 when GDK reports none, so 60 stands in while the measured size is kept.
    if (mode.rate_numerator <= 0)
        mode.rate_numerator = 60;
    return mode;
}

std::string processor_vendor()
{
    // Vendors shorter than 12 characters ("KVMKVMKVM") are padded with zero
    // bytes by the processor; the comparison is on the text before them.
    std::string vendor = shell_platform::cpu_vendor_bytes();
    // "KVMKVMKVM" plus three zero bytes is cut at index 9; with no zero byte, find gives npos and
    // substr keeps all 12.
    vendor = vendor.substr(0, vendor.find('\0'));
    for (std::string_view known : known_vendors)
        if (vendor == known)
            return vendor;
    return {};
}

std::string processor_description(bool detailed)
{
    std::string description = "AMD64";
    if (!detailed)
        return description;
    const std::string vendor = processor_vendor();
    const std::string brand = processor_brand();
    if (!vendor.empty())
        description += "/" + vendor;
    // An empty part is dropped together with its slash, so a missing brand gives
    // "AMD64/GenuineIntel/8 CPU".
    if (!brand.empty())
        description += "/" + brand;
    const long count = shell_platform::online_processors();
    // An unreadable count arrives as 0 and is shown as 1.
    description += "/" + std::to_string(count > 0 ? count : 1) + " CPU";
    return description;
}

void open_url(const std::string& url)
{
    std::string address = url;
    // The desktop picks its handler by scheme, so a bare host name gets one first.
    if (address.find("https://") == std::string::npos && address.find("http://") == std::string::npos)
        address = "http://" + address;
    std::string error;
    // A failed launch ends in the log; the caller is not told.
    if (!shell_platform::launch_default_for_uri(address, &error))
        g_log("velmora", G_LOG_LEVEL_WARNING, "cannot open %s: %s", address.c_str(), error.c_str());
}

bool is_windows_version_or_greater(uint16_t major, uint16_t minor)
{
    return true;
}
