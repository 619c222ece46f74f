#!/usr/bin/env python3
"""zeilgrad --auto beside an open review window on the same display: it straightens its own
folder, loads no display library, hands nothing to the window, and the window goes on with its
own picture alone."""

import os
import subprocess
import sys
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import ProgramTest, wait_for, window_title, xdotool  # noqa: E402
from test_workflow import write_bmp  # noqa: E402

MAKE_SAMPLE = os.path.join(os.path.dirname(PROGRAM), "tools", "make_sample")


class BatchBesideReview(ProgramTest):
    program_source = PROGRAM
    folder_prefix = "zeilgrad-batch-x11."

    def test_the_batch_works_beside_the_window_and_hands_nothing_over(self):
        review = os.path.join(self.dir, "review")
        pages = os.path.join(self.dir, "pages")
        os.makedirs(review)
        os.makedirs(pages)
        mine = os.path.join(review, "mine.bmp")
        write_bmp(mine, 16, 12)
        for name in ("a.bmp", "b.bmp"):
            subprocess.run([MAKE_SAMPLE, os.path.join(pages, name), "400", "566", "1.0", "0"], check=True)
        first = self.start(mine)
        window = self.window_of(first)
        self.assertTrue(wait_for(lambda: window_title(self.server, window) == mine, 30))

        env = dict(self.env, LD_DEBUG="files")
        result = subprocess.run([self.program, "--auto", pages], env=env, capture_output=True, text=True,
                                errors="replace", timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr[-4000:])
        self.assertNotIn("libSDL2", result.stderr)
        self.assertEqual(sorted(os.listdir(pages)), ["a (gedreht).bmp", "a.bmp", "b (gedreht).bmp", "b.bmp"])

        # The window had nothing more to show: Esc on its picture ends it.
        self.assertEqual(window_title(self.server, window), mine)
        xdotool(self.server, "windowfocus", "--sync", window)
        xdotool(self.server, "key", "Escape")
        self.assertEqual(first.wait(60), 0, first.stderr.read())
        self.assertEqual(os.listdir(review), ["mine.bmp"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
