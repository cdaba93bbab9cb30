#include <gtest/gtest.h>

#include <cpuid.h>
#include <gdk/gdk.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "../../../vararevidiz/tests/own_servers.h"
#include "base/system_info.h"

namespace {

void expect_mode(display_mode got, display_mode want)
{
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.rate_numerator, want.rate_numerator);
    EXPECT_EQ(got.rate_denominator, want.rate_denominator);
}

// Runs first, before any test of this program opens a display (ctest also
// runs every test in a process of its own).
TEST(CurrentDisplayMode, WithoutADisplayTheDefault)
{
    ASSERT_EQ(gdk_display_get_default(), nullptr);
    expect_mode(current_display_mode(), {3840, 2160, 60, 1});
    // Asking did not open one.
    EXPECT_EQ(gdk_display_get_default(), nullptr);
}

TEST(CurrentDisplayMode, AnXvfbScreenOfAKnownSize)
{
    mmfw_test::xvfb_server xvfb("1280x800x24");
    ASSERT_TRUE(xvfb.start()) << xvfb.missing;
    // No GL on a display this process closes: GLX would unload Mesa's
    // driver at the close and leave a block of its globals behind.
    setenv("GDK_GL", "disable", 1);
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "the display " << xvfb.display << " does not open";
    GdkDisplay* display = gdk_display_get_default();
    ASSERT_NE(display, nullptr);
    ASSERT_GE(gdk_display_get_n_monitors(display), 1);
    // Xvfb gives no refresh rate: GDK reports 0 mHz, and the mode says 60.
    EXPECT_EQ(gdk_monitor_get_refresh_rate(gdk_display_get_monitor(display, 0)), 0);
    expect_mode(current_display_mode(), {1280, 800, 60, 1});
    gdk_display_close(display); // before its server ends
}

// What the processor itself says through cpuid, read here on its own: the
// vendor of leaf 0 and the brand of leaves 0x80000002..4, each up to its
// first zero byte (empty where the processor has no such leaf).
struct cpuid_text {
    std::string vendor;
    std::string brand;
};

cpuid_text read_cpuid()
{
    cpuid_text out;
#if defined(__x86_64__) || defined(__i386__)
    unsigned int a, b, c, d;
    __cpuid(0, a, b, c, d);
    const unsigned int vendor_words[] = {b, d, c, 0};
    out.vendor = reinterpret_cast<const char*>(vendor_words);
    __cpuid(0x80000000, a, b, c, d);
    if (a >= 0x80000004) {
        unsigned int words[13] = {};
        for (unsigned int i = 0; i < 3; ++i)
            __cpuid(0x80000002 + i, words[4 * i], words[4 * i + 1], words[4 * i + 2], words[4 * i + 3]);
        out.brand = reinterpret_cast<const char*>(words);
    }
#endif
    return out;
}

TEST(ProcessorDescription, PlainIsTheArchitecture)
{
    EXPECT_EQ(processor_description(false), "AMD64");
}

TEST(ProcessorDescription, DetailedNamesVendorBrandAndCount)
{
    const std::string vendor = processor_vendor();
    const std::string tail = "/" + std::to_string(get_nprocs()) + " CPU";
    const std::string detailed = processor_description(true);
    ASSERT_TRUE(detailed.starts_with("AMD64/")) << detailed;
    ASSERT_TRUE(detailed.ends_with(tail)) << detailed;
    std::string middle = detailed.substr(6, detailed.size() - 6 - tail.size());

    // The processor's own identification: the vendor when it is a known one
    // (left out with its "/" otherwise) and the brand as the processor gives
    // it, padding blanks included.
    const cpuid_text cpu = read_cpuid();
    if (vendor.empty()) {
        EXPECT_FALSE(!cpu.vendor.empty() && middle.starts_with(cpu.vendor + "/")) << detailed;
    } else {
        EXPECT_EQ(vendor, cpu.vendor);
        ASSERT_TRUE(middle.starts_with(vendor + "/")) << detailed;
        middle.erase(0, vendor.size() + 1);
    }
    EXPECT_EQ(middle, cpu.brand.empty() ? "i386 General CPU" : cpu.brand) << detailed;
    EXPECT_TRUE(std::all_of(middle.begin(), middle.end(), [](char c) { return c >= 32 && c < 127; })) << detailed;
}

TEST(WindowsVersionTest, TakesTheNewestBranch)
{
    EXPECT_TRUE(is_windows_version_or_greater(10, 0));
    EXPECT_TRUE(is_windows_version_or_greater(6, 1));
    EXPECT_TRUE(is_windows_version_or_greater(0xFFFF, 0xFFFF));
}

}  // namespace
