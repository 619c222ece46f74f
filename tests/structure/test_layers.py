#!/usr/bin/env python3
"""The program's folders call one way: each source includes only from its own folder and the
folders it may call (each folder's README.md says which), the platform layer is known above it
by platform/win32.h alone, and no display or font library's header is included above it.

  test_layers.py [SOURCE_ROOT]     (the folder above tests/ when not given)
"""

import os
import re
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else \
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The folders each folder may include from, besides its own.
MAY_CALL = {
    "app": {"image", "image/load", "image/codec", "image/reduce", "image/render", "image/proposal", "text",
            "report", "platform"},
    "image/load": {"image/codec", "image/reduce", "image/proposal", "image", "text", "report", "platform"},
    "image/render": {"image/codec", "image", "text", "report", "platform"},
    "image/codec": {"image", "text", "report", "platform"},
    "image/proposal": {"image"},
    "image/reduce": {"image"},
    "image": {"platform"},
    "text": {"report", "platform"},
    "report": {"platform"},
    "platform": set(),
}
INCLUDE = re.compile(r'^\s*#\s*include\s+([<"])([^>"]+)[>"]', re.M)
LIBRARIES_OF_THE_PLATFORM = ("SDL", "X11/", "ft2build.h", "freetype/", "fontconfig/")


def sources(root):
    for top in ("app", "image", "text", "report", "platform"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if name.endswith((".cpp", ".h", ".inc")):
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        yield os.path.relpath(path, root), f.read()


def folder_of(path):
    return os.path.dirname(path).replace(os.sep, "/")


def includes_against_the_layers(root):
    """Every quoted include from a folder that may not call the folder it names."""
    wrong = []
    for path, text in sources(root):
        here = folder_of(path)
        for kind, target in INCLUDE.findall(text):
            if kind != '"':
                continue
            resolved = os.path.normpath(os.path.join(os.path.dirname(path), target)).replace(os.sep, "/")
            there = os.path.dirname(resolved)
            if there != here and there not in MAY_CALL.get(here, set()):
                wrong.append("%s includes %s" % (path.replace(os.sep, "/"), resolved))
    return wrong


class Layers(unittest.TestCase):
    def test_every_folder_is_known(self):
        for path, _ in sources(ROOT):
            self.assertIn(folder_of(path), MAY_CALL, "%s lies in a folder of no known layer" % path)

    def test_each_folder_includes_only_from_those_it_may_call(self):
        self.assertEqual(includes_against_the_layers(ROOT), [])

    def test_above_the_platform_only_its_win32_header_is_known(self):
        wrong = []
        for path, text in sources(ROOT):
            if path.startswith("platform" + os.sep):
                continue
            for kind, target in INCLUDE.findall(text):
                resolved = os.path.normpath(os.path.join(os.path.dirname(path), target)).replace(os.sep, "/")
                if kind == '"' and resolved.startswith("platform/") and resolved != "platform/win32.h":
                    wrong.append("%s includes %s" % (path, resolved))
                if kind == "<" and target.startswith(LIBRARIES_OF_THE_PLATFORM):
                    wrong.append("%s includes <%s>" % (path, target))
        self.assertEqual(wrong, [])

    def test_a_call_against_the_layers_is_found(self):
        # The check itself, on a small tree: each include upwards or sideways is found, those
        # downwards and within a folder are not.
        cases = [
            ("image/codec/picture_png.cpp", '#include "../render/render_rows.h"', ["image/render/render_rows.h"]),
            ("image/load/loader.cpp", '#include "../../app/view.h"', ["app/view.h"]),
            ("text/string.cpp", '#include "../image/shell.h"', ["image/shell.h"]),
            ("image/render/render.cpp", '#include "../codec/picture.h"\n#include "render_job.h"', []),
            ("app/view.cpp", '#include "../image/load/preview.h"\n#include <vector>', []),
        ]
        for path, text, found in cases:
            with self.subTest(path=path), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, os.path.dirname(path)))
                with open(os.path.join(root, path), "w") as f:
                    f.write(text + "\n")
                self.assertEqual(includes_against_the_layers(root), ["%s includes %s" % (path, t) for t in found])


if __name__ == "__main__":
    unittest.main()
