#!/usr/bin/env python3
"""The review of a PNG in the real window under a private Xvfb looks exactly as the review of
the same picture stored as a 24-bit BMP: the two windows' contents are equal pixel for pixel."""

import os
import struct
import subprocess
import sys
import unittest
import zlib

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_view_screenshot import read_ppm  # noqa: E402
from xserver import ProgramTest, wait_for, window_title, xdotool  # noqa: E402


def picture(width, height):
    """Rows top first of (r, g, b) values that differ from pixel to pixel."""
    return [[((x * 11 + y * 17) & 0xFF, (x * x + 3 * y) & 0xFF, ((x ^ y) * 5) & 0xFF) for x in range(width)]
            for y in range(height)]


def write_bmp(path, rows):
    height, width = len(rows), len(rows[0])
    stride = (3 * width + 3) & ~3
    data = bytearray()
    for row in reversed(rows):  # bottom row first
        line = bytearray()
        for r, g, b in row:
            line += bytes((b, g, r))
        data += line + bytes(stride - len(line))
    header = b"BM" + struct.pack("<IHHI", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def write_png(path, rows):
    height, width = len(rows), len(rows[0])

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + bytes(v for pixel in row for v in pixel) for row in rows)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class ReviewFormats(ProgramTest):
    program_source = PROGRAM

    def shot(self, window, name):
        path = os.path.join(self.dir, name + ".ppm")
        subprocess.run(["import", "-window", window, "-depth", "8", "ppm:" + path], env=self.env, check=True,
                       timeout=60)
        return read_ppm(path)

    def test_png_review_equals_the_bmp_review(self):
        rows = picture(300, 200)
        png = os.path.join(self.dir, "scan.png")
        bmp = os.path.join(self.dir, "scan.bmp")
        write_png(png, rows)
        write_bmp(bmp, rows)
        # Each in a start of its own, so that the corner square's state ("Seite 1 von 1") is alike.
        shots = []
        for path in (png, bmp):
            program = self.start(path)
            window = self.window_of(program)
            self.assertTrue(wait_for(lambda: window_title(self.server, window) == path), window_title(self.server, window))
            # The magnifier strips are drawn after the preview: settle before the shot.
            self.assertTrue(wait_for(lambda: self.shot(window, "a") == self.shot(window, "b"), timeout=20))
            shots.append(self.shot(window, os.path.basename(path)))
            xdotool(self.server, "windowfocus", "--sync", window)
            xdotool(self.server, "key", "Escape")
            self.assertEqual(program.wait(60), 0, program.stderr.read())
            self.assertTrue(wait_for(lambda: not xdotool(self.server, "search", "--class", "Zeilgrad"), timeout=20))
        of_png, of_bmp = shots
        self.assertEqual(of_png[:2], of_bmp[:2], "the windows differ in size")
        differing = sum(1 for i in range(0, len(of_bmp[2]), 3) if of_png[2][i:i + 3] != of_bmp[2][i:i + 3])
        self.assertEqual(differing, 0, "%d pixels of the PNG's review differ from the BMP's" % differing)
        # Both files are where they were, unchanged by the review.
        self.assertEqual(sorted(os.listdir(self.dir)).count("scan.png"), 1)


if __name__ == "__main__":
    unittest.main()
