#!/usr/bin/env python3
"""The real program under a private Xvfb, driven with xdotool as a user would: review with
keys, Enter, a second start handing its file over, the render, the exit."""

import math
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import ProgramTest, wait_for, window_title, xdotool  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
RADIANS_PER_DEGREE = 3.1415926535 / 180
DEGREES_PER_RADIAN = 180 / 3.1415926535


def write_bmp(path, width, height, seed=0):
    stride = (3 * width + 3) & ~3
    rows = bytearray(stride * height)
    for y in range(height):
        for x in range(width):
            for k in range(3):
                rows[y * stride + 3 * x + k] = (x * 11 + y * 17 + k * 60 + seed * 29 + (x // 4) * (y // 3)) & 0xFF
    header = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def rounded(value):
    return math.floor(value * 10000 + 0.5) * 0.0001


def reference_render(source, r, t, k):
    """The renderer's arithmetic, written out independently: positions by addition only."""
    width, height = struct.unpack_from("<ii", source, 18)
    stride = (3 * width + 3) & ~3
    c, s = math.cos(r * RADIANS_PER_DEGREE), math.sin(r * RADIANS_PER_DEGREE)
    shear, calibration = math.tan(t * RADIANS_PER_DEGREE), math.tan(k * RADIANS_PER_DEGREE)
    hw, hh = width // 2, height // 2

    def position(u, v):
        q = v + shear * u
        x = c * u - s * q
        y = s * u + c * q
        return x + hw, y + calibration * x + hh

    p0, px, py = position(-hw, -hh), position(width - hw, -hh), position(-hw, height - hh)
    dx = ((px[0] - p0[0]) / width, (px[1] - p0[1]) / width)
    dy = ((py[0] - p0[0]) / height, (py[1] - p0[1]) / height)
    out = bytearray(source[:54])
    row_x, row_y = p0
    for _ in range(height):
        row = bytearray(stride)
        x, y = row_x, row_y
        for i in range(width):
            ix, iy = int(x), int(y)
            if ix < 0 or ix >= width - 1 or iy < 0 or iy >= height - 1:
                row[3 * i:3 * i + 3] = b"\xc0\xc0\xc0"
            else:
                fx, fy = x - ix, y - iy
                for b in range(3):
                    def p(a, bb):
                        return source[54 + bb * stride + 3 * a + b]
                    value = fy * ((1 - fx) * p(ix, iy + 1) + fx * p(ix + 1, iy + 1)) + \
                        (1 - fy) * ((1 - fx) * p(ix, iy) + fx * p(ix + 1, iy))
                    row[3 * i + b] = int(value) & 0xFF
            x += dx[0]
            y += dx[1]
        out += row
        row_x += dy[0]
        row_y += dy[1]
    return bytes(out)


def pixels_only(data, width, height):
    """The pixel bytes of each row without the padding, whose content is free."""
    stride = (3 * width + 3) & ~3
    return b"".join(data[54 + y * stride:54 + y * stride + 3 * width] for y in range(height))


class Workflow(ProgramTest):
    program_source = PROGRAM

    def keys(self, window, *names):
        xdotool(self.server, "windowfocus", "--sync", window)
        for name in names:
            xdotool(self.server, "key", "--delay", "30", name)

    def review_and_render(self, folder, stem):
        os.makedirs(folder, exist_ok=True)
        name = os.path.join(folder, stem + ".bmp")
        other = os.path.join(folder, "other.bmp")
        width, height = 37, 23
        write_bmp(name, width, height)
        write_bmp(other, 12, 9, seed=3)
        source = read(name)

        first = self.start(name)
        window = self.window_of(first)
        self.assertTrue(wait_for(lambda: window_title(self.server, window) == name), window_title(self.server, window))

        # A second start hands its file over and ends at once, without a window of its own.
        second = self.start(other)
        self.assertEqual(second.wait(30), 0, second.stderr.read())
        self.assertEqual(len(xdotool(self.server, "search", "--class", "Zeilgrad").split()), 1)

        self.keys(window, "s", "s", "s", "Next", "Next")
        self.keys(window, "Return")
        # The handed-over file is reviewed next; skip it.
        self.assertTrue(wait_for(lambda: window_title(self.server, window) == other), window_title(self.server, window))
        self.keys(window, "Escape")
        self.assertEqual(first.wait(60), 0, first.stderr.read())

        centre_x, centre_y = width // 2, height // 2
        rotation_step = math.atan2(1 / 3, max(centre_x, centre_y)) * DEGREES_PER_RADIAN
        tilt_step = math.atan2(1 / 3, centre_x) * DEGREES_PER_RADIAN
        rotation = tilt = 0.0
        for _ in range(3):
            rotation = rounded(rotation + rotation_step)
        for _ in range(2):
            tilt = rounded(tilt + tilt_step)
        rotation_text, tilt_text = "%.4f" % rotation, "%.4f" % tilt

        output = os.path.join(folder, stem + " (gedreht).bmp")
        self.assertEqual(sorted(os.listdir(folder)), sorted([stem + ".bmp", stem + " (gedreht).bmp", "other.bmp"]))
        self.assertEqual(read(name), source, "the source is unchanged under its plain name")
        rendered = read(output)
        expected = reference_render(source, float(rotation_text), float(tilt_text), 0.0)
        self.assertEqual(len(rendered), len(source))
        self.assertEqual(rendered[:54], source[:54])
        self.assertEqual(pixels_only(rendered, width, height), pixels_only(expected, width, height))
        return rotation_text, tilt_text

    def test_review_confirm_and_render(self):
        rotation, tilt = self.review_and_render(os.path.join(self.dir, "scans"), "scan1")
        self.assertNotEqual(rotation, "0.0000")
        self.assertNotEqual(tilt, "0.0000")

    def test_a_name_with_blanks_and_non_ascii_letters(self):
        self.review_and_render(os.path.join(self.dir, "mein Ordner"), "Seite \u00fcber Stra\u00dfen 1")

    def test_a_calibration_with_a_decimal_comma_is_read_as_with_a_point(self):
        # Before: "0,35" was taken as 0. Both spellings render as the calibration 0.35 does.
        width, height = 41, 29
        ini = os.path.join(self.bin, "Zeilgrad.ini")
        for value in ("0,35", "0.35"):
            with self.subTest(value=value):
                folder = os.path.join(self.dir, "scans " + value)
                os.makedirs(folder)
                name = os.path.join(folder, "p (drehen um 1.2500\u00b0 und kippen um -0.5000\u00b0).bmp")
                write_bmp(name, width, height, seed=5)
                source = read(name)
                with open(ini, "w") as f:
                    f.write("[Calibration]\nTilt=%s\n" % value)
                p = self.start(name)
                self.assertEqual(p.wait(60), 0, p.stderr.read())
                rendered = read(os.path.join(folder, "p (gedreht).bmp"))
                expected = reference_render(source, 1.25, -0.5, 0.35)
                self.assertEqual(pixels_only(rendered, width, height), pixels_only(expected, width, height))
                self.assertNotEqual(pixels_only(rendered, width, height),
                                    pixels_only(reference_render(source, 1.25, -0.5, 0.0), width, height))


if __name__ == "__main__":
    unittest.main(verbosity=2)
