// Closing a window from outside, as a window manager does.
#pragma once

#include <X11/Xlib.h>

// Sends WM_DELETE_WINDOW to window xid on display (null: $DISPLAY). False
// when the display cannot be opened or the message not sent.
inline bool send_wm_delete(const char* display, unsigned long xid)
{
    Display* x = XOpenDisplay(display);
    if (!x)
        return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(x, xid, False, NoEventMask, &event);
    XSync(x, False);
    XCloseDisplay(x);
    return sent != 0;
}
