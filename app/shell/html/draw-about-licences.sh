#!/bin/sh
# Draws the about window's licence texts (ztabout_license_subject_<i>.txt)
# again from the copies Debian installs: the common licences in
# /usr/share/common-licenses and, for the licences Debian keeps no common
# copy of, the stand-alone licence paragraph of a linked library's
# copyright file. The first line of each entry (the libraries that use it)
# is kept. Run from anywhere; needs python3.
set -eu
cd "$(dirname "$0")"
exec python3 - <<'PY'
import pathlib

def common(name):
    return pathlib.Path("/usr/share/common-licenses", name).read_text()

def paragraph(copyright_file, licence):
    # A machine-readable copyright file: the paragraph that opens with
    # "License: <licence>" and no Files field; " ." stands for an empty line.
    text = pathlib.Path(copyright_file).read_text()
    for block in text.split("\n\n"):
        lines = block.strip("\n").split("\n")
        if lines[0].strip() == "License: " + licence and len(lines) > 1:
            body = [line[1:] if line.startswith(" ") else line for line in lines[1:]]
            return "\n".join("" if line == "." else line for line in body) + "\n"
    raise SystemExit(f"{copyright_file}: no stand-alone {licence} paragraph")

sources = [
    ("/usr/share/common-licenses/LGPL-2.1", lambda: common("LGPL-2.1")),
    ("/usr/share/common-licenses/GPL-2", lambda: common("GPL-2")),
    ("/usr/share/common-licenses/Apache-2.0", lambda: common("Apache-2.0")),
    ("/usr/share/common-licenses/BSD", lambda: common("BSD")),
    ("/usr/share/doc/libva2/copyright", lambda: paragraph("/usr/share/doc/libva2/copyright", "Expat")),
    ("/usr/share/doc/libcurl4/copyright", lambda: paragraph("/usr/share/doc/libcurl4/copyright", "curl")),
]
for index, (origin, read) in enumerate(sources):
    entry = pathlib.Path(f"ztabout_license_subject_{index}.txt")
    used_by = entry.read_text().split("\n", 1)[0]
    entry.write_text(f"{used_by}\n\nThe text as Debian 12 ships it in {origin}:\n\n{read().rstrip()}\n")
PY
