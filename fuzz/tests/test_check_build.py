#!/usr/bin/python3
"""The fuzz build check of `make test` (fuzz/check_build.cmake), two runs
over one work folder at a time, as two `make test` in one tree run it. Each
builds in the work folder's one tree (ccache finds the compiles of the run
before only there); the second must not remove the first's tree under it.

A small project stands in for the program: its one "fuzz target" is a shell
script copied into the tree, which says it runs, waits to be let go, and
then checks that its tree is still there.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(os.path.dirname(HERE), "check_build.cmake")
# For hangs only.
LIMIT = 300

PROJECT = """cmake_minimum_required(VERSION 3.16)
project(stand_in LANGUAGES NONE)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/fuzz/fuzz_stand_in
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/stand_in.sh ${CMAKE_BINARY_DIR}/fuzz/fuzz_stand_in)
add_custom_target(fuzz_stand_in DEPENDS ${CMAKE_BINARY_DIR}/fuzz/fuzz_stand_in)
"""

STAND_IN = """#!/bin/sh
tree=$(dirname "$(dirname "$0")")
touch "$STATE/$RUN.running"
while [ ! -e "$STATE/$RUN.go" ]; do sleep 0.05; done
test -f "$tree/CMakeCache.txt" || { echo "$RUN: its tree is gone" >&2; exit 1; }
"""


def wait_for(condition, what):
    deadline = time.monotonic() + LIMIT
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    raise AssertionError("no " + what + " in %d s" % LIMIT)


class CheckBuild(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fuzz-check-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.source = os.path.join(self.root, "source")
        self.work = os.path.join(self.root, "work")
        self.state = os.path.join(self.root, "state")
        for folder in (self.source, self.state, os.path.join(self.source, "fuzz", "corpus", "fuzz_stand_in")):
            os.makedirs(folder)
        with open(os.path.join(self.source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        script = os.path.join(self.source, "stand_in.sh")
        with open(script, "w") as f:
            f.write(STAND_IN)
        os.chmod(script, 0o755)
        self.runs = []

    def start(self, name):
        env = dict(os.environ, STATE=self.state, RUN=name)
        log = open(os.path.join(self.state, name + ".log"), "w")
        self.addCleanup(log.close)
        run = subprocess.Popen(
            ["cmake", "-DSOURCE_DIR=" + self.source, "-DWORK_DIR=" + self.work,
             "-DGENERATOR=Unix Makefiles", "-DJOBS=1", "-DTARGETS=fuzz_stand_in", "-P", CHECK],
            env=env, stdout=log, stderr=subprocess.STDOUT)
        self.runs.append(run)
        self.addCleanup(self.end, run)
        return run

    @staticmethod
    def end(run):
        if run.poll() is None:
            run.kill()
            run.wait()

    def output(self, name):
        with open(os.path.join(self.state, name + ".log")) as f:
            return f.read()

    def state_file(self, name):
        return os.path.join(self.state, name)

    def waits_on_the_lock(self):
        """Whether a process waits for a lock on the work folder's lock file
        (the kernel lists a waiter with "->")."""
        try:
            inode = os.stat(os.path.join(self.work, "fuzz-check.lock")).st_ino
        except FileNotFoundError:
            return False
        with open("/proc/locks") as f:
            for line in f:
                fields = line.split()
                if "->" in fields and any(x.endswith(":%d" % inode) for x in fields):
                    return True
        return False

    def test_a_second_run_waits_for_the_first_and_neither_leaves_a_tree(self):
        first = self.start("first")
        wait_for(lambda: os.path.exists(self.state_file("first.running")) or first.poll() is not None,
                 "first run at its fuzz target")
        self.assertIsNone(first.poll(), self.output("first"))

        second = self.start("second")
        tree = os.path.join(self.work, "fuzz-check", "CMakeCache.txt")
        # Either the second waits for the first, or it went on over the
        # first's tree: removed it, or made it anew and ran in it.
        wait_for(lambda: self.waits_on_the_lock() or not os.path.exists(tree)
                 or os.path.exists(self.state_file("second.running")) or second.poll() is not None,
                 "second run waiting or going on")
        self.assertTrue(self.waits_on_the_lock(),
                        "the second run went on over the first's tree:\n" + self.output("second"))

        open(self.state_file("first.go"), "w").close()
        self.assertEqual(first.wait(LIMIT), 0, self.output("first"))
        wait_for(lambda: os.path.exists(self.state_file("second.running")) or second.poll() is not None,
                 "second run at its fuzz target")
        open(self.state_file("second.go"), "w").close()
        self.assertEqual(second.wait(LIMIT), 0, self.output("second"))
        # The tree goes with its run: only the lock file stays.
        self.assertEqual(os.listdir(self.work), ["fuzz-check.lock"])


if __name__ == "__main__":
    unittest.main()
