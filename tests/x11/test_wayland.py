#!/usr/bin/env python3
"""The real program on SDL's Wayland driver, under a weston nested in the test's private Xvfb:
the window appears, fits the output below weston's panel, and takes the mouse and keys, with
DISPLAY set beside WAYLAND_DISPLAY and without it, and where no cursor theme can be found.
Every wait is bounded."""

import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import ProgramTest, wait_for, xdotool  # noqa: E402

OUTPUT_WIDTH, OUTPUT_HEIGHT = 1024, 768
BACKGROUND = (0x20, 0xA0, 0x40)
PANEL = (0x10, 0x20, 0x30)
ANGLES = re.compile(r" \(drehen um (-?[0-9.]+)\u00b0 und kippen um (-?[0-9.]+)\u00b0\)\.bmp$")


def write_bmp(path, width, height, grey):
    """A plain picture of one grey with a black band across its upper quarter."""
    stride = (3 * width + 3) & ~3
    rows = bytearray([grey]) * (stride * height)
    for y in range(height * 3 // 4, height * 3 // 4 + 8):  # bottom-up: the upper quarter
        rows[y * stride:y * stride + 3 * width] = bytes(3 * width)
    header = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + rows)


@unittest.skipUnless(shutil.which("weston"), "weston is not installed (scripts/install-deps --test)")
class Wayland(ProgramTest):
    program_source = PROGRAM
    folder_prefix = "zeilgrad-wayland."

    def setUp(self):
        super().setUp()
        config = os.path.join(self.dir, "weston.ini")
        with open(config, "w") as f:
            f.write("[shell]\nbackground-color=0xff%02x%02x%02x\npanel-color=0xff%02x%02x%02x\n"
                    "panel-position=top\n" % (BACKGROUND + PANEL))
        self.socket = "zeilgrad-wayland-%d" % os.getpid()
        # The pointer starts outside weston's window: weston follows it only after it entered.
        xdotool(self.server, "mousemove", str(OUTPUT_WIDTH + 100), str(OUTPUT_HEIGHT + 100))
        env = dict(self.env)
        env.pop("WAYLAND_DISPLAY", None)
        log = open(os.path.join(self.dir, "weston.log"), "wb")
        self.addCleanup(log.close)
        # Drawn without GL (pixman): the same on every machine, with or without graphics drivers.
        self.weston = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--use-pixman", "--socket=" + self.socket, "--config=" + config,
             "--width=%d" % OUTPUT_WIDTH, "--height=%d" % OUTPUT_HEIGHT, "--idle-time=0"],
            env=env, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(self.end_weston)
        socket_path = os.path.join(self.env["XDG_RUNTIME_DIR"], self.socket)
        ready = wait_for(lambda: os.path.exists(socket_path) and self.pixel(self.screen(), 512, 400) == BACKGROUND, 60,
                         0.2)
        if not ready:
            with open(os.path.join(self.dir, "weston.log"), errors="replace") as f:
                self.fail("weston did not come up: " + f.read()[-3000:])
        # The panel's height, from the middle of the output where the panel shows nothing.
        screen = self.screen()
        self.panel = next((y for y in range(OUTPUT_HEIGHT) if self.pixel(screen, OUTPUT_WIDTH // 2, y) == BACKGROUND),
                          OUTPUT_HEIGHT)
        self.assertLess(self.panel, OUTPUT_HEIGHT // 4, "no panel above the background")
        # Into weston's window, and off the program's window, where its picture would hide the
        # window's edges.
        xdotool(self.server, "mousemove", "5", str(OUTPUT_HEIGHT // 2))

    def end_weston(self):
        if self.weston.poll() is None:
            self.weston.terminate()
            try:
                self.weston.wait(10)
            except subprocess.TimeoutExpired:
                self.weston.kill()
                self.weston.wait(10)

    def screen(self):
        """The X server's screen as (width, pixel bytes); weston's output lies at its top left."""
        ppm = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=self.server.env(),
                             capture_output=True, timeout=60).stdout
        fields = ppm.split(maxsplit=4)
        if len(fields) < 5 or fields[0] != b"P6":
            return (0, b"")
        return (int(fields[1]), fields[4])

    @staticmethod
    def pixel(screen, x, y):
        width, data = screen
        at = 3 * (y * width + x)
        return tuple(data[at:at + 3]) if at + 3 <= len(data) else None

    def window_box(self, screen):
        """Left, top, right, bottom (exclusive) of what is not background below the panel, leaving
        out the strip along the left edge where the pointer rests."""
        rows = [y for y in range(self.panel, OUTPUT_HEIGHT)
                if any(self.pixel(screen, x, y) not in (BACKGROUND, PANEL) for x in range(40, OUTPUT_WIDTH, 4))]
        if not rows:
            return None
        columns = [x for x in range(40, OUTPUT_WIDTH)
                   if any(self.pixel(screen, x, y) not in (BACKGROUND, PANEL) for y in range(rows[0], rows[-1] + 1, 4))]
        return (columns[0], rows[0], columns[-1] + 1, rows[-1] + 1)

    def annotated(self, name):
        """The angles in the name that a picture was given, once it has one."""
        stem = os.path.splitext(name)[0]
        for entry in os.listdir(self.work):
            match = ANGLES.search(entry)
            if entry.startswith(stem + " (drehen") and match:
                return float(match.group(1)), float(match.group(2))
        return None

    def corner(self, box):
        """The pixels of the window's top left corner, where the angles are read out."""
        left, top = box[0], box[1]
        screen = self.screen()
        return [self.pixel(screen, x, y) for y in range(top, top + 80) for x in range(left, left + 80)]

    def centre_grey(self, box):
        """The grey at the middle of the preview, once it is one grey."""
        left, top, right, bottom = box
        value = self.pixel(self.screen(), (left + right) // 2 + 40, (top + bottom) // 2 + 40)
        return value[0] if value and value[0] == value[1] == value[2] else None

    def test_window_fits_the_output_and_takes_mouse_and_keys(self):
        # (DISPLAY set beside WAYLAND_DISPLAY, a cursor theme to be found): without a theme, as
        # on a machine with only the package's dependencies, the pointer still works.
        no_theme = os.path.join(self.dir, "no-cursor-theme")
        os.makedirs(no_theme)
        for with_x_display, with_theme in ((True, True), (False, True), (False, False)):
            with self.subTest(display=with_x_display, cursor_theme=with_theme):
                self.work = os.path.join(self.dir, "work-%d-%d" % (with_x_display, with_theme))
                os.makedirs(self.work)
                if with_theme:
                    self.env.pop("XCURSOR_PATH", None)
                    self.env.pop("XCURSOR_THEME", None)
                else:
                    self.env["XCURSOR_PATH"] = no_theme
                    self.env["XCURSOR_THEME"] = "none-such"
                # Three pictures: the mouse turns the first, keys the second, the third stays in review.
                for name, grey in (("a.bmp", 250), ("b.bmp", 128), ("c.bmp", 250)):
                    write_bmp(os.path.join(self.work, name), 600, 800, grey)
                self.env["WAYLAND_DISPLAY"] = self.socket
                self.env["SDL_VIDEODRIVER"] = "wayland"
                if not with_x_display:
                    self.env.pop("DISPLAY")
                p = self.start(*[os.path.join(self.work, n) for n in ("a.bmp", "b.bmp", "c.bmp")])
                self.env["DISPLAY"] = self.server.display

                try:
                    box = wait_for(lambda: self.window_box(self.screen()), 60, 0.2)
                    self.assertIsNotNone(box, "no window on the output; the program %s" % (
                        "runs" if p.poll() is None else "ended with %s" % p.returncode))
                    # Once placed and drawn the window stands still: the same box twice in a row.
                    seen = [box]

                    def settled():
                        seen.append(self.window_box(self.screen()))
                        return seen[-1] if seen[-1] == seen[-2] else None
                    box = wait_for(settled, 30, 0.2)
                    self.assertIsNotNone(box, seen[-5:])
                    left, top, right, bottom = box
                    self.assertLess(bottom, OUTPUT_HEIGHT, "the window reaches beyond the output's bottom: %s" % (box,))
                    self.assertGreater(bottom - top, OUTPUT_HEIGHT // 2, box)
                    self.assertEqual(xdotool(self.server, "search", "--class", "Zeilgrad"), "", "an X11 window, not Wayland")

                    # The right button sets the rotation from the line between the centre and the pointer.
                    cx, cy = (left + right) // 2 + 40, (top + bottom) // 2 + 40
                    self.assertTrue(wait_for(lambda: self.centre_grey(box) == 250, 30), "picture a is not shown")
                    corner = self.corner(box)
                    xdotool(self.server, "mousemove", str(cx + 120), str(cy - 60))
                    xdotool(self.server, "click", "3")
                    xdotool(self.server, "mousemove", "5", str(OUTPUT_HEIGHT // 2))
                    # Enter once the read-out shows the new rotation: the compositor may hand the
                    # key over before the click.
                    self.assertTrue(wait_for(lambda: self.corner(box) != corner, 30), "the click changed nothing")
                    xdotool(self.server, "key", "Return")
                    angles = wait_for(lambda: self.annotated("a.bmp"), 30)
                    self.assertIsNotNone(angles, os.listdir(self.work))
                    self.assertGreater(abs(angles[0]), 5, angles)

                    # Keys: three steps of rotation to the right.
                    self.assertTrue(wait_for(lambda: self.centre_grey(box) == 128, 30), "picture b is not shown")
                    corner = self.corner(box)
                    xdotool(self.server, "key", "s", "s", "s")
                    self.assertTrue(wait_for(lambda: self.corner(box) != corner, 30), "the keys changed nothing")
                    xdotool(self.server, "key", "Return")
                    angles = wait_for(lambda: self.annotated("b.bmp"), 30)
                    self.assertIsNotNone(angles, os.listdir(self.work))
                    self.assertGreater(angles[0], 0, angles)
                    self.assertEqual(angles[1], 0, angles)

                finally:
                    p.kill()
                    p.wait(10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
