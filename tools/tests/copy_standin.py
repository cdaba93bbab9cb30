#!/usr/bin/python3
"""Stands in for velmora as one copy of velmora-copies' test: finds out what it
was given (namespace, host name, address, routes, display and its window
manager, session bus, sound, folders, whether its HOME saw a stand-in before),
finds the other copies on the bridge, writes that to <report dir>/<namespace>.json
and then either shows a window until it is closed or the stand-in is stopped
("stay"), waits without a window until it is stopped ("hold"), or ends with
the code given.

In "stay" the report is written once the window is on the display; closing
the window (WM_DELETE_WINDOW) writes <report dir>/<namespace>.closed and ends
with 0, as the program ends when its main window closes. "modal" shows a
modal dialog over that window too, as the program's licence and settings
do: GTK drops the window's close while the dialog is up, and the dialog's
own close is refused as a question that needs an answer. SIGTERM there
writes <report dir>/<namespace>.terminated and ends with 0, as the program
ends on a logout.

    copy_standin.py REPORT_DIR COPIES stay|modal|hold|exit:<code>
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time

PORT = 47999
LIMIT = 120.0  # for hangs: the other copies start at about the same time


def output(argv, env=None):
    try:
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=LIMIT,
                              env=env)
        return done.returncode, done.stdout.strip()
    except (OSError, subprocess.TimeoutExpired) as e:
        return -1, str(e)


def ip(*words):
    for path in ("/usr/sbin/ip", "/sbin/ip", "ip"):
        if path == "ip" or os.access(path, os.X_OK):
            return output([path, *words])[1]


def route_out():
    """What connecting towards an address outside the bridge gives (nothing
    is sent: a UDP connect only looks the route up)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("192.0.2.1", 9))
        return "connected"
    except OSError as e:
        return os.strerror(e.errno)
    finally:
        s.close()


def find_others(own, copies):
    """Broadcasts "<own> <seen>" on the bridge until every other copy has been
    heard and has said it heard this one; the addresses heard."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    broadcast = own.rsplit(".", 1)[0] + ".255"
    heard, heard_me = set(), set()
    say = lambda: s.sendto(f"{own} {','.join(sorted(heard))}".encode(), (broadcast, PORT))
    deadline = time.monotonic() + LIMIT
    # One word each tenth of a second, and everything that arrives read in
    # between: a copy also hears its own words, and one that answered each
    # word it read with the next at once flooded the bridge, so that the
    # others' words, the last among them, were dropped from full buffers.
    next_word = 0.0
    while time.monotonic() < deadline and not (len(heard) >= copies - 1 and heard_me >= heard):
        now = time.monotonic()
        if now >= next_word:
            say()
            next_word = now + 0.1
        s.settimeout(max(next_word - time.monotonic(), 0.001))
        try:
            data, (sender, _) = s.recvfrom(512)
        except socket.timeout:
            continue
        if sender == own:
            continue
        heard.add(sender)
        if own in data.decode().split(" ", 1)[1].split(","):
            heard_me.add(sender)
    # A last word, so that a copy that heard us only now learns it; said a
    # few times, as nothing answers it.
    for _ in range(5):
        say()
        time.sleep(0.1)
    s.close()
    return sorted(heard)


def window_manager():
    """The name the display's window manager gives itself; "" without one."""
    rc, check = output(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"])
    if rc != 0 or "window id #" not in check:
        return ""
    rc, name = output(["xprop", "-id", check.split("#")[1].strip(), "_NET_WM_NAME"])
    return name.split("=", 1)[1].strip().strip('"') if rc == 0 and "=" in name else ""


def ran_before():
    """Whether a stand-in ran in this HOME before; marks that one did."""
    marker = os.path.join(os.environ["HOME"], ".standin-ran")
    before = os.path.exists(marker)
    open(marker, "w").close()
    return before


def main():
    report_dir, copies, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    ns = ip("netns", "identify", str(os.getpid()))
    addresses = ip("-4", "-o", "addr", "show", "dev", "veth0").split()
    own = next((w.split("/")[0] for w in addresses if w.startswith("10.")), "")
    bus_rc, bus_id = output(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"])
    report = {
        "pid": os.getpid(),
        "namespace": ns,
        "address": own,
        "default_route": ip("route", "show", "default"),
        "route_out": route_out(),
        "display": os.environ.get("DISPLAY", ""),
        "xdpyinfo": output(["xdpyinfo"])[1],
        "bus": os.environ.get("DBUS_SESSION_BUS_ADDRESS", ""),
        "bus_id": bus_id.strip() if bus_rc == 0 else "",
        "sinks": output(["pactl", "list", "short", "sinks"])[1],
        "env": {k: os.environ.get(k, "") for k in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                                   "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "PULSE_SERVER")},
        "runtime_mode": oct(os.stat(os.environ["XDG_RUNTIME_DIR"]).st_mode & 0o777)
        if os.environ.get("XDG_RUNTIME_DIR") else "",
        "others": find_others(own, copies) if own else [],
        "hostname": socket.gethostname(),
        "window_manager": window_manager(),
        "no_at_bridge": os.environ.get("NO_AT_BRIDGE"),
        "ran_before": ran_before(),
    }
    base = os.path.join(report_dir, ns or str(os.getpid()))

    def write_report():
        with open(base + ".part", "w") as f:
            json.dump(report, f, indent=1)
        os.rename(base + ".part", base + ".json")

    if mode == "hold":
        write_report()
        while True:
            signal.pause()
    if mode not in ("stay", "modal"):
        write_report()
        sys.exit(int(mode.split(":", 1)[1]))

    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import GLib, Gtk

    def closed(*args):
        open(base + ".closed", "w").close()
        Gtk.main_quit()
        return False

    window = Gtk.Window(title="velmora stand-in " + ns)
    window.connect("delete-event", closed)
    if mode == "stay":
        window.connect("map-event", lambda *args: write_report())
        window.show_all()
    else:
        def terminated():
            open(base + ".terminated", "w").close()
            Gtk.main_quit()
            return GLib.SOURCE_REMOVE

        GLib.unix_signal_add(GLib.PRIORITY_HIGH, signal.SIGTERM, terminated)
        dialog = Gtk.Window(title="velmora stand-in question", modal=True, transient_for=window)
        dialog.connect("delete-event", lambda *args: True)
        # Once both are on the display.
        mapped = set()

        def on_map(shown, *args):
            mapped.add(shown)
            if len(mapped) == 2:
                write_report()

        window.connect("map-event", on_map)
        dialog.connect("map-event", on_map)
        window.show_all()
        dialog.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
