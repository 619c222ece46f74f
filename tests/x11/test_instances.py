#!/usr/bin/env python3
"""Single instance with real processes under a private Xvfb: ten starts at the same moment
end with one window that received all ten names, its own name first."""

import os
import sys
import time
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import ProgramTest, find_window, wait_for, window_title, xdotool  # noqa: E402
from test_workflow import write_bmp  # noqa: E402


class Instances(ProgramTest):
    program_source = PROGRAM
    folder_prefix = "zeilgrad-instances."

    def test_ten_starts_at_once_end_in_one_window_with_every_name(self):
        names = [os.path.join(self.dir, "scan %02d.bmp" % i) for i in range(10)]
        for name in names:
            write_bmp(name, 16, 12)
        # Started together: each waits for the instance lock, then becomes the window or hands over.
        for name in names:
            self.start(name)
        window = find_window(self.server)
        self.assertIsNotNone(window)

        def handed_over():
            return sum(1 for p in self.processes if p.poll() is not None) == 9
        self.assertTrue(wait_for(handed_over, 60), [p.poll() for p in self.processes])
        running = [i for i, p in enumerate(self.processes) if p.poll() is None]
        self.assertEqual(len(running), 1)
        for i, p in enumerate(self.processes):
            if i != running[0]:
                self.assertEqual(p.returncode, 0, p.stderr.read())
        self.assertEqual(len(xdotool(self.server, "search", "--class", "Zeilgrad").split()), 1)

        # Skip through the pictures in the order they are shown.
        shown = []
        for _ in names:
            title = wait_for(lambda: (lambda t: t if t in names and t not in shown else None)(
                window_title(self.server, window)), 30)
            self.assertIsNotNone(title, "titles so far: %s" % shown)
            shown.append(title)
            xdotool(self.server, "windowfocus", "--sync", window)
            xdotool(self.server, "key", "Escape")
        self.assertEqual(shown[0], names[running[0]], "the first instance's own name comes first")
        self.assertEqual(sorted(shown), sorted(names))
        self.assertEqual(self.processes[running[0]].wait(30), 0)
        time.sleep(0.1)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted([os.path.basename(n) for n in names] + ["bin", "home", "run"]))

    def test_a_relative_name_handed_over_means_the_file_in_the_starting_folder(self):
        # `cd A && zeilgrad x.bmp`, then `cd B && zeilgrad x.bmp` while the first window runs.
        folders = [os.path.join(self.dir, "A"), os.path.join(self.dir, "B")]
        for folder in folders:
            os.makedirs(folder)
            write_bmp(os.path.join(folder, "x.bmp"), 16, 12)
        first = self.start("x.bmp", cwd=folders[0])
        window = self.window_of(first)
        self.assertTrue(wait_for(lambda: window_title(self.server, window) == "x.bmp", 30))
        second = self.start("x.bmp", cwd=folders[1])
        self.assertEqual(second.wait(30), 0, second.stderr.read())
        xdotool(self.server, "windowfocus", "--sync", window)
        xdotool(self.server, "key", "Return")
        handed = os.path.join(folders[1], "x.bmp")
        self.assertTrue(wait_for(lambda: window_title(self.server, window) == handed, 30),
                        window_title(self.server, window))
        xdotool(self.server, "windowfocus", "--sync", window)
        xdotool(self.server, "key", "Return")
        self.assertEqual(first.wait(60), 0, first.stderr.read())
        for folder in folders:
            self.assertEqual(sorted(os.listdir(folder)), ["x (gedreht).bmp", "x.bmp"], folder)


if __name__ == "__main__":
    unittest.main(verbosity=2)
