#include "platform/displays_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "mmfw_edid.h"
#include "runtime/nethash.h"

struct mmfw_x11 {
    Display* display;
    std::mutex lock; // one request sequence at a time on the connection
};

struct mmfw_x11_watch {
    Display* display;
    int wake[2];
    std::thread thread;
};

namespace {

// The EDID of an output, empty when it has none.
std::vector<uint8_t> output_edid(Display* d, RROutput output)
{
    std::vector<uint8_t> out;
    Atom edid = XInternAtom(d, "EDID", True);
    if (edid == None)
        return out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XRRGetOutputProperty(d, output, edid, 0, 256, False, False, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success &&
        data && format == 8)
        out.assign(data, data + count);
    if (data)
        XFree(data);
    return out;
}

// A server that goes away must not end the process, as Xlib's default
// handlers do: on discovery's own connections the error is ignored, the
// connection stays dead and its calls fail. Other connections keep the
// handler that was installed before.
std::mutex ours_lock;
std::set<Display*> ours;
XIOErrorHandler previous = nullptr;

bool is_ours(Display* d)
{
    std::lock_guard<std::mutex> guard(ours_lock);
    return ours.count(d) != 0;
}

int io_error(Display* d) { return is_ours(d) || !previous ? 0 : previous(d); }

// Xlib takes the connection's user lock (as XLockDisplay would) on the
// thread that met the error before it calls this handler, and keeps it when
// the handler returns. That thread may be the change watcher, which then
// ends, or a worker: any later call on the connection from another thread,
// closing it among them, would wait for that lock for ever. Give it back.
void dead_connection(Display* d, void*)
{
    XUnlockDisplay(d);
}

Display* open_display()
{
    static std::once_flag once;
    std::call_once(once, [] { previous = XSetIOErrorHandler(io_error); });
    Display* d = XOpenDisplay(nullptr);
    if (d) {
        XSetIOErrorExitHandler(d, dead_connection, nullptr);
        std::lock_guard<std::mutex> guard(ours_lock);
        ours.insert(d);
    }
    return d;
}

void close_display(Display* d)
{
    XCloseDisplay(d);
    std::lock_guard<std::mutex> guard(ours_lock);
    ours.erase(d);
}

// The refresh rate of the CRTC that shows an output; false when RandR
// tells none.
bool output_rate(Display* d, XRRScreenResources* resources, RROutput output, uint32_t rate[2])
{
    if (!resources)
        return false;
    bool found = false;
    XRROutputInfo* info = XRRGetOutputInfo(d, resources, output);
    XRRCrtcInfo* crtc = info && info->crtc != None ? XRRGetCrtcInfo(d, resources, info->crtc) : nullptr;
    for (int i = 0; crtc && crtc->mode != None && i < resources->nmode && !found; ++i) {
        const XRRModeInfo& m = resources->modes[i];
        if (m.id == crtc->mode)
            found = mmfw_x11_mode_rate(m.dotClock, m.hTotal, m.vTotal, m.modeFlags, rate);
    }
    if (crtc)
        XRRFreeCrtcInfo(crtc);
    if (info)
        XRRFreeOutputInfo(info);
    return found;
}

void digest_id(netxid* id, const void* bytes, size_t n)
{
    std::memset(id, 0, sizeof *id);
    netsha256_digest(bytes, n, id->raw);
    netxid_normalize(id);
}

} // namespace

bool mmfw_x11_mode_rate(uint64_t dot_clock, uint32_t h_total, uint32_t v_total, uint64_t flags, uint32_t rate[2])
{
    if (!rate || dot_clock == 0 || h_total == 0 || v_total == 0)
        return false;
    uint64_t num = dot_clock, den = static_cast<uint64_t>(h_total) * v_total;
    if (flags & RR_Interlace)
        num *= 2;
    if (flags & RR_DoubleScan)
        den *= 2;
    const uint64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    // Beyond 32 bits: the rate in thousandths of a hertz.
    if (num > UINT32_MAX || den > UINT32_MAX) {
        num = (num * 1000 + den / 2) / den;
        den = 1000;
        const uint64_t h = std::gcd(num, den);
        num /= h;
        den /= h;
    }
    if (num == 0 || num > UINT32_MAX)
        return false;
    rate[0] = static_cast<uint32_t>(num);
    rate[1] = static_cast<uint32_t>(den);
    return true;
}

mmfw_x11* mmfw_x11_open()
{
    Display* d = open_display();
    if (!d)
        return nullptr;
    auto* x = new mmfw_x11{};
    x->display = d;
    return x;
}

void mmfw_x11_close(mmfw_x11** x)
{
    if (!x || !*x)
        return;
    close_display((*x)->display);
    delete *x;
    *x = nullptr;
}

const char* mmfw_x11_display_name(mmfw_x11* x) { return x ? DisplayString(x->display) : ""; }

int mmfw_x11_list_monitors(mmfw_x11* x, std::vector<mmfw_x11_monitor>* out)
{
    if (!x || !out)
        return netresult_failed;
    std::lock_guard<std::mutex> guard(x->lock);
    Display* d = x->display;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, DefaultRootWindow(d), True, &count);
    if (!monitors)
        return netresult_failed;
    out->clear();
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        mmfw_x11_monitor item{};
        char* atom = m.name != None ? XGetAtomName(d, m.name) : nullptr;
        std::snprintf(item.name, sizeof item.name, "%s", atom ? atom : "");
        std::vector<uint8_t> edid = m.noutput > 0 ? output_edid(d, m.outputs[0]) : std::vector<uint8_t>{};
        if (!edid.empty()) {
            digest_id(&item.id, edid.data(), edid.size());
            char name[64];
            if (mmfw_edid_monitor_name(edid.data(), edid.size(), name, sizeof name))
                std::snprintf(item.name, sizeof item.name, "%s", name);
        } else {
            digest_id(&item.id, item.name, std::strlen(item.name));
        }
        if (atom)
            XFree(atom);
        item.x = m.x;
        item.y = m.y;
        item.width = static_cast<uint32_t>(m.width);
        item.height = static_cast<uint32_t>(m.height);
        uint32_t rate[2] = {60, 1};
        if (m.noutput > 0)
            output_rate(d, resources, m.outputs[0], rate);
        item.mode = {item.width, item.height, rate[0], rate[1]};
        out->push_back(item);
    }
    if (resources)
        XRRFreeScreenResources(resources);
    XRRFreeMonitors(monitors);
    return netresult_ok;
}

mmfw_x11_watch* mmfw_x11_watch_start(void (*changed)(void* context), void* context)
{
    Display* d = open_display();
    if (!d)
        return nullptr;
    int event_base = 0, error_base = 0;
    auto* w = new mmfw_x11_watch{};
    w->display = d;
    if (!XRRQueryExtension(d, &event_base, &error_base) || pipe2(w->wake, O_CLOEXEC) != 0) {
        close_display(d);
        delete w;
        return nullptr;
    }
    XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
    XFlush(d);
    w->thread = std::thread([w, event_base, changed, context] {
        Display* dpy = w->display;
        pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {w->wake[0], POLLIN, 0}};
        for (;;) {
            while (XPending(dpy)) {
                XEvent e;
                XNextEvent(dpy, &e);
                XRRUpdateConfiguration(&e);
                if (e.type == event_base + RRScreenChangeNotify)
                    changed(context);
            }
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents)
                return;
            if (fds[0].revents & (POLLERR | POLLHUP))
                return;
        }
    });
    return w;
}

void mmfw_x11_watch_stop(mmfw_x11_watch** watch)
{
    if (!watch || !*watch)
        return;
    mmfw_x11_watch* w = *watch;
    char one = 1;
    (void)!write(w->wake[1], &one, 1);
    if (w->thread.joinable())
        w->thread.join();
    close(w->wake[0]);
    close(w->wake[1]);
    close_display(w->display);
    delete w;
    *watch = nullptr;
}
