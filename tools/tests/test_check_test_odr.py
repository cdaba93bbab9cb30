#!/usr/bin/env python3
"""tools/check_test_odr.py on objects compiled here: a helper two files
define under one name is found; the same helpers in anonymous namespaces,
and one header's inline function in both, are not."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_test_odr.py")
CXX = os.environ.get("CXX", "c++")


def program(folder, sources, debug="-g"):
    """Compiles {name: text} in folder with the debug level debug; returns
    the object list's path."""
    objects = []
    for name, text in sources.items():
        src = os.path.join(folder, name + ".cpp")
        with open(src, "w") as f:
            f.write(text)
        obj = os.path.join(folder, name + ".o")
        subprocess.run([CXX, debug, "-O0", "-c", src, "-o", obj], check=True)
        objects.append(obj)
    listing = os.path.join(folder, "demo.objects")
    with open(listing, "w") as f:
        f.write("\n".join(objects) + "\n")
    return listing


def check(listing):
    return subprocess.run([sys.executable, CHECK, listing], capture_output=True, text=True)


HEADER = "inline int shared_step() { return 3; }\n"


class CheckTestOdr(unittest.TestCase):
    def test_two_helpers_of_one_name_are_reported_with_both_places(self):
        # Full debug information, and line tables alone (-g1): the helpers
        # are the same size, so only their places tell them apart. A third file that shares no
        # name with the others and an inline variable two files define
        # differently are in the program too.
        for debug in ("-g", "-g1"):
            with self.subTest(debug=debug), tempfile.TemporaryDirectory() as d:
                with open(os.path.join(d, "common.h"), "w") as f:
                    f.write(HEADER)
                listing = program(d, {
                    "first": '#include "common.h"\nstruct Helper { int f() { return 1; } };\n'
                             "int a() { return Helper().f() + shared_step(); }\n"
                             "inline int counter = 1;\nint c() { return counter; }\n",
                    "second": '#include "common.h"\nstruct Helper { int f() { return 2; } };\n'
                              "int b() { return Helper().f() + shared_step(); }\n"
                              "\ninline int counter = 2;\nint d() { return counter; }\n",
                    "third": "inline int own() { return 4; }\nint e() { return own(); }\n",
                }, debug)
                result = check(listing)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("Helper::f() is defined at 2 places", result.stdout)
                self.assertIn("first.cpp:2", result.stdout)
                self.assertIn("second.cpp:2", result.stdout)
                self.assertIn("counter is defined at 2 places", result.stdout)
                self.assertIn("first.cpp:4", result.stdout)
                self.assertIn("second.cpp:5", result.stdout)
                self.assertNotIn("shared_step", result.stdout)
                self.assertNotIn("own()", result.stdout)
                self.assertIn("3 objects read", result.stdout)

    def test_helpers_in_anonymous_namespaces_pass(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "common.h"), "w") as f:
                f.write(HEADER)
            body = '#include "common.h"\nnamespace {{ struct Helper {{ int f() {{ return {0}; }} }}; }}\n' \
                   "int {1}() {{ return Helper().f() + shared_step(); }}\n"
            listing = program(d, {"first": body.format(1, "a"), "second": body.format(2, "b")})
            result = check(listing)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertIn("no clash", result.stdout)

    def test_an_object_not_built_is_an_error(self):
        with tempfile.TemporaryDirectory() as d:
            listing = os.path.join(d, "demo.objects")
            with open(listing, "w") as f:
                f.write(os.path.join(d, "a.o") + "\n" + os.path.join(d, "b.o") + "\n")
            result = check(listing)
            self.assertEqual(result.returncode, 2)
            self.assertIn("not built", result.stderr)


if __name__ == "__main__":
    unittest.main()
