#!/usr/bin/python3
"""The Makefile's recipes on a machine that gets its packages only from the
install step, as a fresh one does: xvfb-run is hidden (a mount namespace puts
a file that is not a program over every xvfb-run on the PATH) and a stand-in
install step either brings one or brings nothing. cmake and ctest are
stand-ins too, so that only the recipes themselves run.

- When the install step brings xvfb-run, the suite's ctest runs under it.
  A recipe that looked for the wrapper while make read the Makefile, before
  the install, ran ctest without a display.
- When nothing brings it, the recipe says so once and stops before the
  build.

Needs root for the mount namespace: as another user it exits 77.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TREE = os.path.dirname(os.path.dirname(HERE))
# For hangs only: the recipes run stand-ins that end at once.
LIMIT = 300

FAKE_XVFB = """#!/bin/sh
# Stands for xvfb-run: marks what it runs, then runs it.
while [ $# -gt 0 ]; do
    case "$1" in
        -a) shift ;;
        -s) shift 2 ;;
        *) break ;;
    esac
done
VELMORA_TEST_DISPLAY=xvfb-run exec "$@"
"""

FAKE_CMAKE = """#!/bin/sh
# Stands for cmake: logs its arguments and makes the tree it is asked for.
echo "cmake $*" >> "$LOG"
while [ $# -gt 0 ]; do
    [ "$1" = -B ] && mkdir -p "$2"
    shift
done
exit 0
"""

FAKE_CTEST = """#!/bin/sh
# Stands for ctest: logs under which display wrapper it ran.
echo "ctest under '${VELMORA_TEST_DISPLAY-}'" >> "$LOG"
exit 0
"""


def write(path, text, mode=0o755):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class MakeRecipes(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velmora-make-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        tree = os.path.join(self.dir, "tree")
        os.makedirs(os.path.join(tree, "tools"))
        shutil.copy(os.path.join(TREE, "Makefile"), tree)
        shutil.copy(os.path.join(TREE, "tools", "with-display"), os.path.join(tree, "tools"))
        self.tree = tree
        self.fakes = os.path.join(self.dir, "fakes")
        os.makedirs(self.fakes)
        write(os.path.join(self.fakes, "cmake"), FAKE_CMAKE)
        write(os.path.join(self.fakes, "ctest"), FAKE_CTEST)
        # Empty while make reads the Makefile; the install step fills it.
        self.installed = os.path.join(self.dir, "installed")
        os.makedirs(self.installed)
        self.log = os.path.join(self.dir, "log")
        open(self.log, "w").close()
        self.not_a_program = os.path.join(self.dir, "not-a-program")
        write(self.not_a_program, "", 0o644)

    def make(self, target, install_brings_xvfb):
        # The recipes' own install step, replaced in the copy of the tree.
        install = os.path.join(self.tree, "tools", "install-deps.sh")
        body = "#!/bin/sh\necho installing >> \"$LOG\"\n"
        if install_brings_xvfb:
            body += "cat > '%s/xvfb-run' <<'END'\n%sEND\nchmod 755 '%s/xvfb-run'\n" % (
                self.installed, FAKE_XVFB, self.installed)
        write(install, body)
        hide = ('for p in $(which -a xvfb-run); do mount --bind "%s" "$p" || exit 90; done; '
                '! command -v xvfb-run >/dev/null || exit 91; exec "$@"') % self.not_a_program
        env = dict(os.environ)
        env["PATH"] = "%s:%s:%s" % (self.installed, self.fakes, os.environ.get("PATH", "/usr/bin:/bin"))
        env["LOG"] = self.log
        env.pop("MAKEFLAGS", None)
        env.pop("MFLAGS", None)
        run = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", hide, "hide",
             "make", "-C", self.tree, target],
            env=env, capture_output=True, text=True, timeout=LIMIT)
        self.assertNotIn(run.returncode, (90, 91), "could not hide xvfb-run: " + run.stderr)
        with open(self.log) as f:
            return run, f.read().splitlines()

    def test_the_suite_runs_under_the_display_the_install_step_brought(self):
        for target in ("test", "tsan"):
            with self.subTest(target=target):
                open(self.log, "w").close()
                run, log = self.make(target, install_brings_xvfb=True)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(log[0], "installing")
                ctest = [line for line in log if line.startswith("ctest")]
                self.assertEqual(ctest, ["ctest under 'xvfb-run'"], "\n".join(log))
                if target == "test":
                    # The fuzz build check is a step of the recipe, not a
                    # case of the suite: CI runs it through `make test`.
                    checks = [line for line in log if line.startswith("cmake") and "fuzz/check_build.cmake" in line]
                    self.assertEqual(len(checks), 1, "\n".join(log))

    def test_without_a_display_the_recipe_says_so_once_and_builds_nothing(self):
        for target in ("test", "tsan"):
            with self.subTest(target=target):
                open(self.log, "w").close()
                run, log = self.make(target, install_brings_xvfb=False)
                self.assertNotEqual(run.returncode, 0)
                self.assertEqual(run.stderr.count("no xvfb-run"), 1, run.stderr)
                self.assertFalse([line for line in log if "--build" in line or line.startswith("ctest")],
                                 "\n".join(log))


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("needs root for a mount namespace", file=sys.stderr)
        sys.exit(77)
    unittest.main()
