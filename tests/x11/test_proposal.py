#!/usr/bin/env python3
"""The angle proposal in the real program under a private Xvfb: V sets the review to the
proposal, [Review] Proposal=1 opens a picture at it, and the rendered copy comes out straight
both ways; without a proposal V changes nothing."""

import math
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import ProgramTest, wait_for, window_title, xdotool  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
HELPER = os.path.join(os.path.dirname(PROGRAM), "tests", "helper_proposal_page")
RADIANS_PER_DEGREE = 3.1415926535 / 180
DEGREES_PER_RADIAN = 180 / 3.1415926535


def helper(*args):
    out = subprocess.run([HELPER, *args], check=True, capture_output=True, timeout=120, text=True).stdout.split()
    return {"horizontal": (out[1] == "1", float(out[2])), "vertical": (out[4] == "1", float(out[5]))}


def rounded(value):
    return math.floor(value * 10000 + 0.5) * 0.0001


def annotation(rotation, tilt):
    return " (drehen um %.4f\u00b0 und kippen um %.4f\u00b0)" % (rounded(rotation), rounded(tilt))


class Proposal(ProgramTest):
    program_source = PROGRAM

    def setUp(self):
        super().setUp()
        self.assertTrue(os.access(HELPER, os.X_OK), "helper not built: " + HELPER)
        self.folder = os.path.join(self.dir, "scans")
        os.makedirs(self.folder)
        # A second picture keeps the review going, so that the first one's new name can be seen.
        self.other = os.path.join(self.folder, "other.bmp")
        helper("write", self.other, "blank", "0", "0")

    def keys(self, window, *names):
        xdotool(self.server, "windowfocus", "--sync", window)
        for name in names:
            xdotool(self.server, "key", "--delay", "30", name)

    def review(self, stem, keys):
        """Reviews stem.bmp with the keys, then Enter; skips the other picture; returns the new
        name the first picture had while waiting for its render, and the rendered copy."""
        name = os.path.join(self.folder, stem + ".bmp")
        p = self.start(name, self.other)
        window = self.window_of(p)
        self.assertTrue(wait_for(lambda: window_title(self.server, window) == name), window_title(self.server, window))
        self.keys(window, *keys, "Return")
        self.assertTrue(wait_for(lambda: window_title(self.server, window) == self.other),
                        window_title(self.server, window))
        confirmed = sorted(set(os.listdir(self.folder)) - {"other.bmp"})
        self.keys(window, "Escape")
        self.assertEqual(p.wait(120), 0, p.stderr.read())
        return confirmed, os.path.join(self.folder, stem + " (gedreht).bmp")

    def expected_name(self, stem, angles, calibration):
        found_h, h = angles["horizontal"]
        found_v, v = angles["vertical"]
        self.assertTrue(found_h and found_v, angles)
        tilt = math.atan(math.tan(h * RADIANS_PER_DEGREE) - math.tan((v + calibration) * RADIANS_PER_DEGREE))
        return stem + annotation(v, tilt * DEGREES_PER_RADIAN) + ".bmp"

    def assert_straight(self, path):
        after = helper("measure", path)
        self.assertTrue(after["horizontal"][0] and after["vertical"][0], after)
        self.assertLess(abs(after["horizontal"][1]), 0.05, after)
        self.assertLess(abs(after["vertical"][1]), 0.05, after)

    def test_v_sets_the_proposal_and_the_copy_comes_out_straight(self):
        angles = helper("write", os.path.join(self.folder, "page.bmp"), "table", "2.1", "1.4")
        # Turns first, then V: the proposal replaces whatever was set.
        confirmed, output = self.review("page", ["s", "s", "Next", "v"])
        self.assertEqual(confirmed, [self.expected_name("page", angles, 0.0)])
        self.assert_straight(output)

    def test_home_after_v_returns_to_zero(self):
        helper("write", os.path.join(self.folder, "page.bmp"), "table", "-1.2", "-1.2")
        confirmed, _ = self.review("page", ["v", "Home"])
        self.assertEqual(confirmed, ["page" + annotation(0, 0) + ".bmp"])

    def test_proposal_setting_opens_at_the_proposal_under_a_calibration_tilt(self):
        with open(os.path.join(self.bin, "Zeilgrad.ini"), "w") as f:
            f.write("[Calibration]\nTilt=0.3\n[Review]\nProposal=1\n")
        angles = helper("write", os.path.join(self.folder, "page.bmp"), "table", "-3.2", "-2.5")
        confirmed, output = self.review("page", [])
        self.assertEqual(confirmed, [self.expected_name("page", angles, 0.3)])
        self.assert_straight(output)

    def test_the_setting_in_the_users_configuration_folder(self):
        # The file beside the program holds only the calibration, so the user's file decides.
        with open(os.path.join(self.bin, "Zeilgrad.ini"), "w") as f:
            f.write("[Calibration]\nTilt=0\n")
        self.env.pop("XDG_CONFIG_HOME", None)  # so that the default under HOME is the one
        folder = os.path.join(self.env["HOME"], ".config", "zeilgrad")
        os.makedirs(folder)
        with open(os.path.join(folder, "Zeilgrad.ini"), "w") as f:
            f.write("[Review]\nProposal=1\n")
        angles = helper("write", os.path.join(self.folder, "page.bmp"), "table", "0.9", "0.9")
        confirmed, _ = self.review("page", [])
        self.assertEqual(confirmed, [self.expected_name("page", angles, 0.0)])

    def test_without_the_setting_a_picture_opens_at_zero(self):
        helper("write", os.path.join(self.folder, "page.bmp"), "table", "2.1", "1.4")
        confirmed, _ = self.review("page", [])
        self.assertEqual(confirmed, ["page" + annotation(0, 0) + ".bmp"])

    def test_v_without_a_proposal_changes_nothing(self):
        angles = helper("write", os.path.join(self.folder, "page.bmp"), "blank", "2.0", "2.0")
        self.assertFalse(angles["horizontal"][0], angles)
        confirmed, _ = self.review("page", ["s", "v"])
        # One S step on a page of 1240 x 1754 pixels, unchanged by V.
        step = math.atan2(1 / 3, max(1240 // 2, 1754 // 2)) * DEGREES_PER_RADIAN
        self.assertEqual(confirmed, ["page" + annotation(rounded(step), 0) + ".bmp"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
