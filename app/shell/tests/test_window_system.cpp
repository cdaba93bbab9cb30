// The handle a video sink draws into, as the sink sees it: over an X
// connection of its own, at once, before the windows' connection has done
// anything more.
#include <gtest/gtest.h>

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <cstdint>

#include "shell/platform/window_system.h"

namespace {

// The errors the sink's connection was answered with.
int errors_seen = 0;
int error_code = 0;
int record_error(Display*, XErrorEvent* error)
{
    ++errors_seen;
    error_code = error->error_code;
    return 0;
}

// A widget's window inside a shown toplevel, as GDK makes it: drawn by GDK
// inside its toplevel's X window until it is made native for the sink.
// The sink's first question is the window's size; it selects its events
// on it then. Both must find the window on the server at its size.
TEST(NativeWindowHandle, TheSinksConnectionFindsTheWindowAtItsSize)
{
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr)) << "no display";
    GdkDisplay* display = gdk_display_get_default();
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(display)) << "the X11 backend is tested";

    GdkWindowAttr attributes{};
    attributes.wclass = GDK_INPUT_OUTPUT;
    attributes.window_type = GDK_WINDOW_TOPLEVEL;
    attributes.width = 320;
    attributes.height = 200;
    GdkWindow* toplevel = gdk_window_new(nullptr, &attributes, 0);
    attributes.window_type = GDK_WINDOW_CHILD;
    attributes.x = 10;
    attributes.y = 20;
    attributes.width = 200;
    attributes.height = 120;
    GdkWindow* view = gdk_window_new(toplevel, &attributes, GDK_WA_X | GDK_WA_Y);
    gdk_window_show(view);
    gdk_window_show(toplevel);
    ASSERT_FALSE(gdk_window_has_native(view)) << "the view must start as GDK's own, not an X window";
    // All that came before is on the server: only the making native is new.
    gdk_display_sync(display);

    uint64_t handle = 0;
    ASSERT_TRUE(shell_platform::native_window_handle(view, &handle));
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(handle, static_cast<uint64_t>(GDK_WINDOW_XID(view)));

    Display* sink = XOpenDisplay(gdk_display_get_name(display));
    ASSERT_NE(sink, nullptr);
    const auto previous = XSetErrorHandler(&record_error);
    XWindowAttributes found{};
    const Status answered = XGetWindowAttributes(sink, static_cast<Window>(handle), &found);
    XSelectInput(sink, static_cast<Window>(handle), ExposureMask | StructureNotifyMask);
    XSync(sink, False);
    XSetErrorHandler(previous);
    XCloseDisplay(sink);

    EXPECT_NE(answered, 0) << "the sink's connection did not find the window";
    EXPECT_EQ(errors_seen, 0) << "the sink's connection was answered with X error " << error_code;
    if (answered) {
        EXPECT_EQ(found.width, 200);
        EXPECT_EQ(found.height, 120);
        EXPECT_EQ(found.map_state, IsViewable);
    }
    gdk_window_destroy(toplevel);
}

}  // namespace
