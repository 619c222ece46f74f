#!/usr/bin/env python3
"""A screenshot of the real review window under a private Xvfb equals the headless
framebuffer of the same picture in the same state, pixel for pixel."""

import os
import select
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import XServer, parse_ppm, wait_for, xdotool  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
HELPER = os.path.join(os.path.dirname(PROGRAM), "tests", "helper_view_screenshot")


def read_ppm(path):
    """Width, height and the RGB bytes of a binary PPM file (maxval 255)."""
    with open(path, "rb") as f:
        return parse_ppm(f.read())


def read_line(stream, timeout):
    """One line from a pipe, or None when none arrives within timeout seconds."""
    deadline = time.time() + timeout
    line = b""
    while time.time() < deadline:
        ready, _, _ = select.select([stream], [], [], max(0.0, deadline - time.time()))
        if not ready:
            break
        chunk = os.read(stream.fileno(), 1)
        if not chunk:
            break
        line += chunk
        if chunk == b"\n":
            return line.decode()
    return None


class ViewScreenshot(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.access(HELPER, os.X_OK), "helper not built: " + HELPER)
        self.work = tempfile.TemporaryDirectory(prefix="zg_view_shot_")
        self.server = XServer(800, 600)

    def tearDown(self):
        self.server.close()
        self.work.cleanup()

    def test_screenshot_equals_headless_framebuffer(self):
        expected = os.path.join(self.work.name, "headless.ppm")
        subprocess.run([HELPER, "headless", expected], check=True, timeout=60,
                       env={k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")})

        name = "zg-view-screenshot-%d" % os.getpid()
        helper = subprocess.Popen([HELPER, "sdl", name], env=self.server.env(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        try:
            self.assertEqual(read_line(helper.stdout, 30), "ready\n", "the real window did not come up")
            window = wait_for(lambda: (xdotool(self.server, "search", "--name", "^%s$" % name).split() or [None])[0],
                              timeout=20)
            self.assertIsNotNone(window, "no X window titled " + name)
            shot = os.path.join(self.work.name, "window.ppm")
            subprocess.run(["import", "-window", window, "-depth", "8", "ppm:" + shot], env=self.server.env(), check=True,
                           timeout=60)
        finally:
            try:
                helper.stdin.write(b"done\n")
                helper.stdin.close()
                helper.wait(20)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                helper.kill()
                helper.wait(10)
            helper.stdout.close()

        want_w, want_h, want = read_ppm(expected)
        got_w, got_h, got = read_ppm(shot)
        self.assertEqual((got_w, got_h), (want_w, want_h), "window size differs from the framebuffer")
        differing = [i // 3 for i in range(0, len(want), 3) if got[i:i + 3] != want[i:i + 3]]
        if differing:
            first = differing[0]
            self.fail("%d of %d pixels differ, first at (%d, %d): %s instead of %s" % (
                len(differing), want_w * want_h, first % want_w, first // want_w,
                got[3 * first:3 * first + 3].hex(), want[3 * first:3 * first + 3].hex()))


if __name__ == "__main__":
    unittest.main()
