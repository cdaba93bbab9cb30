#include "scaling/app_scaler.h"

#include <algorithm>

#include "base/system_info.h"
#include "base/platform/primary_monitor.h"
#include "base/platform/system.h"

namespace {

// The screen assumed when nothing can be measured.
constexpr AppSize fallback_screen{800, 480};
// A portrait monitor counts as its width by width * 480 / 800.
constexpr uint32_t portrait_height_ratio = 480;
constexpr uint32_t portrait_width_ratio = 800;
// Minimum widths of the ladder, and the width of the video window's small size.
constexpr uint32_t normal_minimum_width = 640;
constexpr uint32_t video_minimum_width = 160;
constexpr uint32_t small_width = 480;

// An odd number rounded up to the next even one.
uint32_t even(uint32_t x)
{
    return (x + 1) & ~uint32_t{1};
}

// The height that goes with width at the aspect ratio of shape. The
// product is taken in 64 bits so that a large content size cannot wrap it.
uint32_t height_for(uint32_t width, AppSize shape)
{
    return static_cast<uint32_t>(uint64_t{width} * shape.height / shape.width);
}

AppSize positive_size(int width, int height)
{
    return {static_cast<uint32_t>(std::max(width, 0)), static_cast<uint32_t>(std::max(height, 0))};
}

}  // namespace

void AppScaler::scale_to_primary_monitor(bool small, AppSize reference)
{
    AppSize measured = fallback_screen;
    int width = 0;
    int height = 0;
    if (shell_platform::primary_monitor_size(&width, &height)) {
        measured = positive_size(width, height);
        if (measured.width < measured.height)
            measured = {measured.width, measured.width * portrait_height_ratio / portrait_width_ratio};
    } else {
        // The display's own mode: its first monitor when none is primary.
        // Without a display nothing is known and the fallback stays (the
        // system's default mode is a guess, not a measurement).
        display_mode mode{};
        if (shell_platform::primary_display_mode(&mode)) {
            const AppSize size = positive_size(mode.width, mode.height);
            if (size.is_valid())
                measured = size;
        }
    }
    build_ladder(measured, reference, small);
}

void AppScaler::build_ladder(AppSize screen, AppSize reference, bool small)
{
    this->screen = screen;
    this->reference = reference;
    if (!screen.is_valid())
        return;
    // Heights follow the content's aspect ratio when there is one.
    const AppSize shape = reference.is_valid() ? reference : screen;

    uint32_t minimum_width = normal_minimum_width;
    if (small) {
        this->small = {small_width, even(height_for(small_width, shape))};
        minimum_width = video_minimum_width;
    }
    if (screen.width > minimum_width)
        minimum = {minimum_width, even(height_for(minimum_width, shape))};
    // A screen no wider than the minimum width keeps the earlier minimum.
    // Every measurement builds the ladder anew: a later one (the video
    // window measures again for its video's aspect) must not leave the
    // rungs of an earlier screen or content behind.

    ladder.clear();
    // A screen narrower than the minimum gives rungs of the minimum width,
    // never a descending (or, in unsigned numbers, enormous) ladder.
    const float span = screen.width > minimum.width ? static_cast<float>(screen.width - minimum.width) : 0.0f;
    const float step = steps > 1 ? span / static_cast<float>(steps - 1) : 0.0f;
    const auto rung_width = [&](uint32_t i) {
        return static_cast<uint32_t>(static_cast<float>(i) * step + static_cast<float>(minimum.width));
    };
    for (uint32_t i = 0; i < steps; ++i) {
        const uint32_t w = rung_width(i);
        const AppSize rung{even(w), even(height_for(w, shape))};
        ladder.push_back(rung);
        if (this->small.is_valid()) {
            const uint32_t next_w = rung_width(i + 1);
            const AppSize next{even(next_w), even(height_for(next_w, shape))};
            if (this->small.width < next.width && this->small.height < next.height &&
                this->small.width > rung.width && this->small.height > rung.height)
                ladder.push_back(this->small);
        }
    }
    built = true;
}

int32_t AppScaler::step_for_size(AppSize size) const
{
    int32_t step = -1;
    for (const AppSize& rung : ladder) {
        if (rung.width > size.width || rung.height > size.height)
            break;
        ++step;
    }
    return step;
}
