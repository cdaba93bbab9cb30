#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "shell/base/system_info.h"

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

TEST(CurrentDisplayMode, TheSuitesXvfbScreen)
{
    if (!gdk_init_check(nullptr, nullptr))
        GTEST_SKIP() << "no X display";
    GdkDisplay* display = gdk_display_get_default();
    ASSERT_NE(display, nullptr);
    ASSERT_GE(gdk_display_get_n_monitors(display), 1);
    // Xvfb gives no refresh rate: GDK reports 0 mHz, and the mode says 60.
    EXPECT_EQ(gdk_monitor_get_refresh_rate(gdk_display_get_monitor(display, 0)), 0);
    expect_mode(current_display_mode(), {1280, 800, 60, 1});
}

// One field of /proc/cpuinfo's first processor, blanks trimmed.
std::string cpuinfo_field(const std::string& key)
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(key))
            continue;
        std::string value = line.substr(line.find(':') + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of(' ') + 1);
        return value;
    }
    return {};
}

std::string trimmed(std::string s)
{
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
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

    // The kernel read the same identification: the vendor when it is a known
    // one (left out with its "/" otherwise) and the brand, which the kernel
    // shows without its padding blanks.
    const std::string kernel_vendor = cpuinfo_field("vendor_id");
    if (vendor.empty()) {
        EXPECT_FALSE(middle.starts_with(kernel_vendor + "/")) << detailed;
    } else {
        EXPECT_EQ(vendor, kernel_vendor);
        ASSERT_TRUE(middle.starts_with(vendor + "/")) << detailed;
        middle.erase(0, vendor.size() + 1);
    }
    const std::string model = cpuinfo_field("model name");
    if (!model.empty()) {
        EXPECT_EQ(trimmed(middle), model) << detailed;
    }
    EXPECT_TRUE(std::all_of(middle.begin(), middle.end(), [](char c) { return c >= 32 && c < 127; })) << detailed;
}

TEST(WindowsVersionTest, TakesTheNewestBranch)
{
    EXPECT_TRUE(is_windows_version_or_greater(10, 0));
    EXPECT_TRUE(is_windows_version_or_greater(6, 1));
    EXPECT_TRUE(is_windows_version_or_greater(0xFFFF, 0xFFFF));
}

}  // namespace
