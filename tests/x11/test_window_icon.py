#!/usr/bin/env python3
"""The real window under a private Xvfb carries the program's own icon (_NET_WM_ICON): the
48 x 48 picture drawn from data/icons/zeilgrad.svg, the same as the installed 48 x 48 PNG."""

import os
import re
import subprocess
import sys
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import ProgramTest  # noqa: E402
from test_workflow import write_bmp  # noqa: E402

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def icon_words(png):
    """The PNG's pixels as 0xAARRGGBB words, rows from the top."""
    raw = subprocess.run(["convert", png, "-depth", "8", "rgba:-"], capture_output=True, check=True, timeout=60).stdout
    return [(raw[i + 3] << 24) | (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2] for i in range(0, len(raw), 4)]


class WindowIcon(ProgramTest):
    program_source = PROGRAM
    folder_prefix = "zeilgrad-icon."

    def test_the_window_shows_the_programs_icon(self):
        picture = os.path.join(self.dir, "scan.bmp")
        write_bmp(picture, 40, 30)
        window = self.window_of(self.start(picture))
        text = subprocess.run(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"], env=self.server.env(),
                              capture_output=True, text=True, timeout=20).stdout
        numbers = [int(n) for n in re.findall(r"-?\d+", text.split("=", 1)[-1])]
        self.assertGreater(len(numbers), 2, text[:200])
        self.assertEqual(numbers[:2], [48, 48])
        want = icon_words(os.path.join(SOURCE, "data", "icons", "48x48", "zeilgrad.png"))
        self.assertEqual([n & 0xFFFFFFFF for n in numbers[2:2 + 48 * 48]], want)


if __name__ == "__main__":
    unittest.main(verbosity=2)
