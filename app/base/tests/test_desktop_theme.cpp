// The desktop's color-scheme values as the portal and GSettings hand them
// over, read as light or dark. (Reading and watching the real sources is
// shown with a mocked portal in the style tests.)
#include <gtest/gtest.h>

#include <glib.h>

#include <functional>

#include "base/platform/desktop_theme.h"

namespace {

// Each round puts the value in one more variant container, which takes over the floating
// reference, so the outermost one owns the whole chain; depth 0 returns the value unchanged.
GVariant* wrapped(GVariant* value, int depth) {
    for (int i = 0; i < depth; ++i)
        value = g_variant_new_variant(value);
    return value;
}

struct value_case {
    const char* what;
    // A function rather than a value, so each row builds a new variant when its turn comes and the
    // loop can release it.
    std::function<GVariant*()> make;
    int32_t portal_state;
    int32_t gsettings_state;
};

TEST(DesktopColorScheme, ValuesReadAsLightOrDark) {
    // Type and value both count: 257 has a low byte of 1 yet reads as 0, and so does a byte
    // holding 1. Only prefer-dark separates the two readers.
    const value_case cases[] = {
        {"u 1", [] { return g_variant_new_uint32(1); }, 1, 1},
        {"u 1 in a variant", [] { return wrapped(g_variant_new_uint32(1), 1); }, 1, 1},
        {"u 1 three variants deep", [] { return wrapped(g_variant_new_uint32(1), 3); }, 1, 1},
        {"i 1", [] { return g_variant_new_int32(1); }, 1, 1},
        {"u 0", [] { return wrapped(g_variant_new_uint32(0), 2); }, 0, 0},
        {"u 2", [] { return wrapped(g_variant_new_uint32(2), 2); }, 0, 0},
        {"u 257", [] { return g_variant_new_uint32(257); }, 0, 0},
        {"byte 1", [] { return g_variant_new_byte(1); }, 0, 0},
        {"s prefer-dark", [] { return g_variant_new_string("prefer-dark"); }, 0, 1},
        {"s default", [] { return g_variant_new_string("default"); }, 0, 0},
        {"s prefer-light", [] { return g_variant_new_string("prefer-light"); }, 0, 0},
        {"s 1", [] { return g_variant_new_string("1"); }, 0, 0},
    };
    for (const auto& c : cases) {
        // Sinking turns the floating reference into one the test owns, keeping the value alive for
        // both readers until the unref below.
        GVariant* value = g_variant_ref_sink(c.make());
        EXPECT_EQ(shell_platform::portal_color_scheme_state(value), c.portal_state) << c.what;
        EXPECT_EQ(shell_platform::gsettings_color_scheme_state(value), c.gsettings_state)
            << c.what;
        g_variant_unref(value);
    }
    EXPECT_EQ(shell_platform::portal_color_scheme_state(nullptr), 0);
    EXPECT_EQ(shell_platform::gsettings_color_scheme_state(nullptr), 0);
}

}  // namespace
