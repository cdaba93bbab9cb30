#!/usr/bin/python3
"""tools/velmora-copies with a stand-in for the program (copy_standin.py):
every copy is apart (namespace, host name, address, display with its window
manager, bus, sound, folders) yet on one bridge with no route out, homes are
kept between runs when asked, screenshots come on request (typed, piped or
signalled), a stop closes the copies' windows and ends a copy under a modal
window with SIGTERM, and whichever way the run ends (Ctrl-C, q, the copies
ending) nothing it started is left: no namespace, no process, no folder.

This process is the subreaper of everything the script starts, so a process
the script leaves behind becomes this process's child and is seen. Needs root.

    test_velmora_copies.py [unittest arguments]   (exits 77 when not root)
"""

import ctypes
import glob
import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "velmora-copies")
STANDIN = os.path.join(HERE, "copy_standin.py")
# For hangs only: two copies with displays, buses and sound start in seconds
# on an idle machine; this allows for one many times slower.
LIMIT = 600.0
SCREEN = "640x480x24"

libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def end_child_processes():
    """Kills and reaps what a failed case's script left to this process."""
    for line in child_processes():
        pid = int(line.split()[0])
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass


def child_processes():
    """Processes (zombies too) whose parent is this process."""
    me, found = os.getpid(), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        tail = stat[stat.rfind(")") + 2:].split()
        if int(tail[1]) == me:
            found.append(f"{entry} {stat[stat.find('(') + 1:stat.rfind(')')]} ({tail[0]})")
    return found


def namespaces_of(pid):
    try:
        names = os.listdir("/run/netns")
    except FileNotFoundError:
        return set()
    prefix = f"vcopies{pid}"
    return {n for n in names if n.startswith(prefix) and n[len(prefix):len(prefix) + 1] in ("h", "n")}


class Run:
    """One run of the script, its output in a file."""

    def __init__(self, work, mode, copies=2, program=STANDIN, stdin=subprocess.DEVNULL, options=(),
                 state=None):
        self.work = work
        self.reports = os.path.join(work, "reports")
        self.shots = os.path.join(work, "shots")
        self.state = state or os.path.join(work, "state")
        os.makedirs(self.reports, exist_ok=True)
        self.log_path = os.path.join(work, "out.txt")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                [SCRIPT, "-n", str(copies), "--program", program, "--screen", SCREEN, "--shots", self.shots,
                 "--dir", self.state, *options, "--", self.reports, str(copies), mode],
                stdin=stdin, stdout=log, stderr=subprocess.STDOUT,
                # Should this test be killed (a ctest timeout), the script
                # still stops what it started.
                preexec_fn=lambda: libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0))

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_until(self, condition, what):
        deadline = time.monotonic() + LIMIT
        while not condition():
            if self.proc.poll() is not None:
                raise AssertionError(f"the script ended ({self.proc.returncode}) before {what}:\n{self.output()}")
            if time.monotonic() > deadline:
                raise AssertionError(f"no {what} within {LIMIT:.0f} s:\n{self.output()}")
            time.sleep(0.05)

    def stop(self):
        """After a failed case: the script stopped as by Ctrl-C."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def finish(self):
        try:
            return self.proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError(f"the script did not end within {LIMIT:.0f} s:\n{self.output()}")

    def load_reports(self):
        out = []
        for path in sorted(glob.glob(os.path.join(self.reports, "*.json"))):
            with open(path) as f:
                out.append(json.load(f))
        return out


class VelmoraCopies(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velmora-copies-test.")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.addCleanup(end_child_processes)

    def start(self, work, mode, **kw):
        run = Run(work, mode, **kw)
        self.addCleanup(run.stop)
        return run

    def check_apart_on_one_bridge(self, run, reports, copies=2, window_manager="Openbox"):
        pid = run.proc.pid
        self.assertEqual(len(reports), copies, run.output())
        names = [r["namespace"] for r in reports]
        self.assertEqual(sorted(names), sorted(f"vcopies{pid}n{i}" for i in range(1, copies + 1)))
        addresses = sorted(r["address"] for r in reports)
        self.assertEqual(addresses, sorted(f"10.78.0.{i}" for i in range(1, copies + 1)))
        for r in reports:
            with self.subTest(copy=r["namespace"]):
                self.assertEqual(r["default_route"], "")
                self.assertEqual(r["route_out"], "Network is unreachable")
                self.assertEqual(r["others"], [a for a in addresses if a != r["address"]], "the others on the bridge")
                self.assertIn("dimensions:    640x480 pixels", r["xdpyinfo"])
                self.assertTrue(r["bus_id"], "the session bus answered")
                self.assertTrue(r["bus"].startswith("unix:path=" + r["env"]["XDG_RUNTIME_DIR"] + "/bus"), r["bus"])
                self.assertIn("velmora_null", r["sinks"])
                self.assertEqual(r["hostname"], "copy" + r["address"].rsplit(".", 1)[1], "a host name of its own")
                self.assertEqual(r["window_manager"], window_manager)
                self.assertIsNone(r["no_at_bridge"], "the accessibility bus is reachable")
                self.assertEqual(r["runtime_mode"], "0o700")
                for key, value in r["env"].items():
                    self.assertTrue(value.startswith(os.path.join(run.state, "")) or
                                    value.startswith("unix:" + run.state), f"{key}={value}")
        for field in ("display", "bus_id"):
            self.assertEqual(len({r[field] for r in reports}), copies, f"each copy its own {field}")
        for key in reports[0]["env"]:
            self.assertEqual(len({r["env"][key] for r in reports}), copies, f"each copy its own {key}")

    def check_closed_by_their_window(self, run, reports):
        for i, r in enumerate(reports, 1):
            self.assertTrue(os.path.exists(os.path.join(run.reports, r["namespace"] + ".closed")), run.output())
            self.assertIn(f"copy{i}: ended with 0", run.output())

    def check_nothing_left(self, run):
        self.assertEqual(namespaces_of(run.proc.pid), set())
        # Xvfb, PulseAudio, buses and programs alike: whatever of the script's
        # outlived it is now a child of this process. (A display's socket
        # says nothing: another server may take the number at once.)
        self.assertEqual(child_processes(), [], "processes the script left behind")
        self.assertFalse(os.path.exists(run.state), "the copies' folders")

    def test_ctrl_c_stops_copies_that_run_apart_on_one_bridge(self):
        run = self.start(self.work, "stay")
        run.wait_until(lambda: len(run.load_reports()) == 2, "report of both copies")
        reports = run.load_reports()
        pid = run.proc.pid
        self.assertEqual(namespaces_of(pid), {f"vcopies{pid}h", f"vcopies{pid}n1", f"vcopies{pid}n2"})
        self.check_apart_on_one_bridge(run, reports)

        run.proc.send_signal(signal.SIGUSR1)
        shots = lambda: sorted(glob.glob(os.path.join(run.shots, "copy*.png")))
        run.wait_until(lambda: len(shots()) == 2, "screenshot of each display")
        self.assertEqual([os.path.basename(p)[:6] for p in shots()], ["copy1-", "copy2-"])
        for path in shots():
            size = subprocess.run(["identify", "-format", "%wx%h", path], stdout=subprocess.PIPE, text=True).stdout
            self.assertEqual(size, "640x480", path)

        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.finish(), 128 + signal.SIGINT, run.output())
        self.check_closed_by_their_window(run, reports)
        self.check_nothing_left(run)
        for r in reports:
            self.assertFalse(os.path.exists(f"/proc/{r['pid']}"), "the stand-in ended")

    def test_typed_s_saves_screenshots_and_q_stops_a_copy_without_window(self):
        terminal, typing_end = pty.openpty()
        self.addCleanup(os.close, terminal)
        run = self.start(self.work, "hold", copies=1, stdin=typing_end)
        os.close(typing_end)
        run.wait_until(lambda: len(run.load_reports()) == 1, "report of the copy")
        os.write(terminal, b"s\nq\n")
        self.assertEqual(run.finish(), 0, run.output())
        # A copy the signals had to stop is told, and how it ended.
        self.assertIn("copy1: has no window to close", run.output())
        self.assertIn(f"copy1: ended with {-signal.SIGTERM}", run.output())
        self.assertEqual(len(glob.glob(os.path.join(run.shots, "copy1-*.png"))), 1, run.output())
        self.check_nothing_left(run)

    def test_q_through_a_pipe_ends_a_copy_under_a_modal_window_with_sigterm(self):
        # GTK drops the close of a window behind a modal one; the copy is
        # not left to the 30 s of a hang but ended as a logout ends it, and
        # it ends in its own order with 0.
        run = self.start(self.work, "modal", copies=1, stdin=subprocess.PIPE)
        run.wait_until(lambda: len(run.load_reports()) == 1, "report of the copy")
        run.proc.stdin.write(b"q\n")
        run.proc.stdin.close()
        self.assertEqual(run.finish(), 0, run.output())
        ns = run.load_reports()[0]["namespace"]
        self.assertTrue(os.path.exists(os.path.join(run.reports, ns + ".terminated")), run.output())
        self.assertFalse(os.path.exists(os.path.join(run.reports, ns + ".closed")), run.output())
        self.assertIn("copy1: a modal window kept its windows from closing", run.output())
        self.assertIn("copy1: ended with 0", run.output())
        self.assertNotIn("still running", run.output())
        self.check_nothing_left(run)

    def test_the_end_of_piped_input_stops_nothing(self):
        # s through a pipe whose writer then ends: the screenshot comes, and
        # the copies run on after the input's end.
        run = self.start(self.work, "stay", copies=1, stdin=subprocess.PIPE)
        run.wait_until(lambda: len(run.load_reports()) == 1, "report of the copy")
        run.proc.stdin.write(b"s\n")
        run.proc.stdin.close()
        shots = lambda: glob.glob(os.path.join(run.shots, "copy1-*.png"))
        run.wait_until(lambda: len(shots()) == 1, "screenshot asked through the pipe")
        # The script reads the input's end before it waits for anything
        # after that first screenshot: one more proves that it runs on.
        run.proc.send_signal(signal.SIGUSR1)
        run.wait_until(lambda: len(shots()) == 2, "screenshot after the input's end")
        run.proc.send_signal(signal.SIGINT)
        self.assertEqual(run.finish(), 128 + signal.SIGINT, run.output())
        self.check_closed_by_their_window(run, run.load_reports())
        self.check_nothing_left(run)

    def test_the_run_ends_with_its_copies(self):
        # The script's code: 0 when every copy ended with 0, else 1.
        for copy_code, script_code in ((0, 0), (3, 1)):
            with self.subTest(copy_code=copy_code):
                work = os.path.join(self.work, str(copy_code))
                run = self.start(work, f"exit:{copy_code}")
                self.assertEqual(run.finish(), script_code, run.output())
                self.assertIn(f"copy2: ended with {copy_code}", run.output())
                reports = run.load_reports()
                self.check_apart_on_one_bridge(run, reports)
                self.check_nothing_left(run)

    def test_reuse_keeps_the_homes_between_runs(self):
        # Without a window manager too; the machine's own host name stays.
        host = os.uname().nodename
        state = os.path.join(self.work, "state")
        for n, before in ((1, False), (2, True)):
            with self.subTest(run=n):
                run = self.start(os.path.join(self.work, str(n)), "exit:0", options=("--reuse", "--no-wm"),
                                 state=state)
                self.assertEqual(run.finish(), 0, run.output())
                reports = run.load_reports()
                self.check_apart_on_one_bridge(run, reports, window_manager="")
                self.assertEqual([r["ran_before"] for r in reports], [before] * 2, run.output())
                self.assertTrue(os.path.isdir(os.path.join(state, "copy1", "home")), "the homes are kept")
                self.assertEqual(namespaces_of(run.proc.pid), set())
                self.assertEqual(child_processes(), [], "processes the script left behind")
        self.assertEqual(os.uname().nodename, host)
        # An existing folder without --reuse is refused, and left as it was.
        run = self.start(os.path.join(self.work, "3"), "exit:0", state=state)
        self.assertEqual(run.finish(), 2)
        self.assertIn("exists already", run.output())
        self.assertTrue(os.path.isdir(os.path.join(state, "copy1", "home")))

    def test_a_missing_program_makes_nothing(self):
        run = self.start(self.work, "stay", program=os.path.join(self.work, "no-such-program"))
        self.assertEqual(run.finish(), 2)
        self.assertIn("no-such-program is not a program", run.output())
        self.assertEqual(namespaces_of(run.proc.pid), set())
        self.assertFalse(os.path.exists(run.state))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root: velmora-copies makes network namespaces")
        sys.exit(77)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    unittest.main()
