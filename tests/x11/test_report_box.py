#!/usr/bin/env python3
"""An instance whose failure report is on the screen: it still holds nothing that could stop
the next start once it is gone, even when the box outlives it (the display library shows the
box from a child process of its own)."""

import os
import resource
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
from xserver import ProgramTest, wait_for, window_title, xdotool  # noqa: E402
from test_crash_safety import annotated, bmp_bytes, window_named  # noqa: E402


class ReportBox(ProgramTest):
    program_source = PROGRAM
    folder_prefix = "zeilgrad-box."

    def test_killed_while_its_report_is_shown_the_next_start_works_at_once(self):
        failing = os.path.join(self.dir, annotated("failing", 1, 1))
        with open(failing, "wb") as f:
            f.write(bmp_bytes(400, 400))
        limit = 54 + 10 * 1200

        def small_disk():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        p = self.start(failing, preexec=small_disk)
        box = wait_for(lambda: window_named(self.server, "verify() failed"), 60)
        self.assertIsNotNone(box)
        p.kill()
        p.wait(10)
        self.assertIsNotNone(window_named(self.server, "verify() failed"), "the box outlives its program")

        plain = os.path.join(self.dir, "next.bmp")
        with open(plain, "wb") as f:
            f.write(bmp_bytes(30, 20))
        q = self.start(plain)
        def window_of_next():
            # The killed instance's window stays on the screen as long as the box shares its
            # connection to the display; the new one is told by its title.
            for w in xdotool(self.server, "search", "--class", "Zeilgrad").split():
                if window_title(self.server, w) == plain:
                    return w
            return None

        w = wait_for(window_of_next, 15)
        self.assertTrue(w, "the next start became the working instance at once")
        xdotool(self.server, "key", "--window", box, "Return")
        xdotool(self.server, "windowfocus", "--sync", w)
        xdotool(self.server, "key", "Escape")
        self.assertEqual(q.wait(30), 0, q.stderr.read().decode(errors="replace"))

    def test_an_ending_signal_while_its_report_is_shown_ends_it(self):
        # The work has ended with the report: SIGTERM (logout) ends the process as it did before
        # the signals were turned into closing the window.
        failing = os.path.join(self.dir, annotated("failing", 1, 1))
        with open(failing, "wb") as f:
            f.write(b"no picture")
        p = self.start(failing)
        box = wait_for(lambda: window_named(self.server, "verify() failed"), 60)
        self.assertIsNotNone(box)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(20), -signal.SIGTERM)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["bin", "home", "run", os.path.basename(failing)]))
        xdotool(self.server, "key", "--window", box, "Return")


if __name__ == "__main__":
    unittest.main(verbosity=2)
