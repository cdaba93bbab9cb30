// Closing a window from outside, as a window manager does, and every window
// of a display at once, as a tool that ends the whole display does.
#pragma once

#include <X11/Xlib.h>

#include <vector>

namespace wm_delete_detail {

// WM_DELETE_WINDOW to window xid over the open connection x.
inline bool send(Display* x, Window xid)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = xid;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    return XSendEvent(x, xid, False, NoEventMask, &event) != 0;
}

// Whether window xid says it takes WM_DELETE_WINDOW.
inline bool takes_delete(Display* x, Window xid)
{
    Atom* protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(x, xid, &protocols, &count))
        return false;
    const Atom wanted = XInternAtom(x, "WM_DELETE_WINDOW", False);
    bool found = false;
    for (int i = 0; i < count; ++i)
        found = found || protocols[i] == wanted;
    XFree(protocols);
    return found;
}

// A window may go between the listing and the question.
inline int ignore_errors(Display*, XErrorEvent*)
{
    return 0;
}

}  // namespace wm_delete_detail

// Sends WM_DELETE_WINDOW to window xid on display (null: $DISPLAY). False
// when the display cannot be opened or the message not sent.
inline bool send_wm_delete(const char* display, unsigned long xid)
{
    Display* x = XOpenDisplay(display);
    if (!x)
        return false;
    const bool sent = wm_delete_detail::send(x, xid);
    XSync(x, False);
    XCloseDisplay(x);
    return sent;
}

// The viewable top-level windows of display (null: $DISPLAY) that take
// WM_DELETE_WINDOW, in the server's stacking order: the children of its root,
// every window on a display without a window manager. With popups_only, the
// override-redirect ones (tooltips, menus), which no window manager manages.
// Empty when the display cannot be opened.
inline std::vector<unsigned long> closable_top_levels(const char* display, bool popups_only = false)
{
    std::vector<unsigned long> found;
    Display* x = XOpenDisplay(display);
    if (!x)
        return found;
    XErrorHandler previous = XSetErrorHandler(wm_delete_detail::ignore_errors);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable &&
                (!popups_only || attributes.override_redirect) && wm_delete_detail::takes_delete(x, children[i]))
                found.push_back(children[i]);
        }
        if (children)
            XFree(children);
    }
    XSync(x, False);
    XSetErrorHandler(previous);
    XCloseDisplay(x);
    return found;
}

// Asks every closable top-level window of display (null: $DISPLAY) to close
// at once, as tools/velmora-copies does when it stops: its popups too, which
// no window manager asks. The number asked; -1 when the display cannot be
// opened.
inline int ask_every_window_to_close(const char* display)
{
    const std::vector<unsigned long> windows = closable_top_levels(display);
    Display* x = XOpenDisplay(display);
    if (!x)
        return -1;
    XErrorHandler previous = XSetErrorHandler(wm_delete_detail::ignore_errors);
    int asked = 0;
    for (unsigned long xid : windows)
        asked += wm_delete_detail::send(x, xid);
    XSync(x, False);
    XSetErrorHandler(previous);
    XCloseDisplay(x);
    return asked;
}
