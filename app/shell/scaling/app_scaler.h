// Window sizes from the screen rather than fixed numbers. A window owns a
// scaler, has it measure the primary monitor, and picks sizes from its
// ladder: eight rungs evenly spaced in width from a minimum width up to the
// screen's width, all with the screen's aspect ratio (or that of a given
// content size, such as a video), every number even. The video window also
// asks for a "small" size of width 480, slipped into the ladder at its
// place.
//
// Thread: the GTK main thread only; no lock. A scaler is a plain member of
// its window and is not shared.
#pragma once

#include <cstdint>
#include <vector>

// A size in pixels, width then height.
struct AppSize {
    uint32_t width = 0;
    uint32_t height = 0;

    // Neither number is 0 nor 0xFFFFFFFF.
    bool is_valid() const { return width != 0 && height != 0 && width != UINT32_MAX && height != UINT32_MAX; }
    bool operator==(const AppSize&) const = default;
};

class AppScaler {
public:
    AppScaler() = default;
    virtual ~AppScaler() = default;

    // Measures the screen and builds the ladder for it: the primary
    // monitor's geometry (a portrait monitor of width w counts as
    // w x w * 480 / 800); without a primary monitor, the size of the
    // display's first monitor; without a display, 800 x 480. small and
    // reference as for build_ladder; the video window passes true and its
    // video size (swapped to be wider than tall), other windows false and
    // a zero size.
    void scale_to_primary_monitor(bool small, AppSize reference);

    // Builds the ladder for screen, its heights following reference's
    // aspect ratio when reference is valid, else the screen's. small adds
    // the size of width 480 and lowers the minimum width from 640 to 160.
    // Every call builds the ladder anew. An invalid screen only stores
    // screen and reference; the ladder stays as it is.
    void build_ladder(AppSize screen, AppSize reference, bool small);

    // The index of the last rung that fits in size (width and height no
    // larger), walking from the first rung and stopping at the first that
    // does not fit; -1 when the ladder is empty or its first rung does not
    // fit.
    int32_t step_for_size(AppSize size) const;

    // A ladder has been built.
    bool built = false;
    // Number of rungs (the small size comes on top).
    uint32_t steps = 8;
    // The sizes, smallest first.
    std::vector<AppSize> ladder{{320, 240}};
    // The size the owning window works with now; the window's own.
    AppSize current;
    // The size of width 480 when asked for, else 0 x 0.
    AppSize small;
    // The first rung's width and the window's smallest size.
    AppSize minimum{320, 240};
    // The screen last measured.
    AppSize screen;
    // The content whose aspect ratio the heights follow, when valid.
    AppSize reference;
    // The size GTK last gave the window; the window's own.
    AppSize last_allocation;
};

// The scaler the windows hold.
class VelmoraAppScaler : public AppScaler {
public:
    ~VelmoraAppScaler() override = default;
};
