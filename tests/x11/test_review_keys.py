#!/usr/bin/env python3
"""The review keys of the real program under a private Xvfb, driven with xdotool and judged
on screenshots of the window: F1 and R shown and hidden again leave the window as it was,
Ctrl with A, S, Page Up or Page Down equals ten presses, Backspace takes a confirmed picture
back, and the program says in one line what it did."""

import os
import subprocess
import sys
import unittest

# Taken before test_workflow is imported, which takes the argument too.
PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import WindowTest, wait_for, window_title  # noqa: E402
from test_workflow import write_bmp  # noqa: E402


class ReviewKeys(WindowTest):
    program_source = PROGRAM

    def open(self, *names, size=(200, 150)):
        paths = []
        for i, name in enumerate(names):
            path = os.path.join(self.dir, name)
            write_bmp(path, size[0], size[1], seed=i)
            paths.append(path)
        self.run_ = self.start(*paths, stdout=subprocess.PIPE)
        self.window = self.window_of(self.run_)
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == paths[0]),
                        window_title(self.server, self.window))
        self.picture_width = size[0]
        return paths

    def painted(self):
        """A settled screenshot once the picture is painted: the grey bar right of the corner
        square stands where the layout puts it (the preview is the picture itself here)."""
        def bar_drawn(shot):
            width, _, pixels = shot
            strip = width - 2 - self.picture_width
            return strip > 0 and pixels[3 * strip:3 * strip + 3] == b"\x99\x99\x99"
        self.becomes(bar_drawn, "the picture is painted")
        return self.settled()

    def finish(self, *keys_per_picture):
        """Presses the keys, waits for the program to end and returns its line on standard output."""
        self.keys(*keys_per_picture)
        out, err = self.run_.communicate(timeout=60)
        self.assertEqual(self.run_.returncode, 0, err)
        return out.decode()

    def test_help_and_straightened_preview_hidden_again_leave_the_window_as_it_was(self):
        self.open("seite.bmp")
        first = self.painted()
        self.keys("s", "s", "s", "Next", "Next")
        self.becomes(lambda s: s != first, "the angles change the strips")
        before = self.settled()
        for key in ("F1", "r"):
            with self.subTest(key=key):
                self.keys(key)
                self.becomes(lambda s: s != before, key + " shows something")
                self.settled()
                self.keys(key)
                self.becomes(lambda s: s == before, key + " again: the window as before")
        self.assertEqual(self.finish("Escape"), "Fertig: 0 Bilder gedreht, 1 \u00fcbersprungen, 0 fehlgeschlagen.\n")

    def test_the_help_stays_from_picture_to_picture(self):
        a, b = self.open("a.bmp", "b.bmp")
        plain_a = self.painted()
        self.keys("F1")
        help_a = self.becomes(lambda s: s != plain_a, "F1 shows the help")
        self.keys("Escape")
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == b))
        self.becomes(lambda s: s != help_a, "the next picture is painted")
        with_help = self.settled()
        self.keys("F1")
        self.becomes(lambda s: s != with_help, "F1 hides the help")
        without_help = self.settled()

        def white(shot):
            pixels = shot[2]
            return sum(1 for i in range(0, len(pixels), 3) if pixels[i:i + 3] == b"\xff\xff\xff")
        # The panel is a white box: the next picture came with it.
        self.assertGreater(white(with_help), white(without_help) + 20000)
        self.assertGreater(white(help_a), white(plain_a) + 20000)
        self.finish("Escape")

    def test_ctrl_moves_ten_steps_as_ten_presses_do(self):
        self.open("seite.bmp")
        first = self.painted()
        for single, coarse in (("s", "ctrl+s"), ("a", "ctrl+a"), ("Next", "ctrl+Next"), ("Prior", "ctrl+Prior")):
            with self.subTest(key=coarse):
                self.keys(coarse)
                self.becomes(lambda s: s != first, coarse + " changes the angles")
                ten = self.settled()
                self.keys("Home")
                self.becomes(lambda s: s == first, "Home: both angles back to 0")
                self.keys(single)
                one = self.becomes(lambda s: s != first, single + " changes the angles")
                self.assertNotEqual(one, ten)
                self.keys(*[single] * 9)
                self.becomes(lambda s: s == ten, "ten presses of %s end where %s ends" % (single, coarse))
                self.keys("Home")
                self.becomes(lambda s: s == first, "Home: both angles back to 0")
        self.finish("Escape")

    def test_backspace_takes_a_confirmed_and_a_skipped_picture_back(self):
        a, b, c = self.open("a.bmp", "b.bmp", "c.bmp")
        first = self.painted()
        self.keys("s", "s", "Next", "Right")
        self.becomes(lambda s: s != first, "the keys change the view")
        confirmed = self.settled()
        self.keys("Return")
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == b))
        self.becomes(lambda s: s != confirmed, "the next picture is painted")
        b_first = self.settled()
        annotated = [n for n in os.listdir(self.dir) if n.startswith("a (drehen um ")]
        self.assertEqual(len(annotated), 1, os.listdir(self.dir))

        # Back over the confirmed picture: its name comes back, and it opens at its view.
        self.keys("BackSpace")
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == a))
        self.becomes(lambda s: s == confirmed, "the picture reopens at the view it was confirmed with")
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.endswith(".bmp")), ["a.bmp", "b.bmp", "c.bmp"])
        # At the first picture Backspace does nothing. The keys arrive in order, so once the help
        # that F1 brings is seen, the Backspace before it has been handled.
        self.keys("BackSpace", "F1")
        self.becomes(lambda s: s != confirmed, "F1 after Backspace shows the help")
        self.assertEqual(window_title(self.server, self.window), a)
        self.keys("F1")
        self.becomes(lambda s: s == confirmed, "Backspace at the first picture left the view as it was")

        # Confirmed again; the picture that was shown comes next, as it was.
        self.keys("Return")
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == b))
        self.becomes(lambda s: s == b_first, "the second picture as at first")
        # Back over a skipped picture: it opens as at first, whatever was done to it.
        self.keys("s", "Left")
        self.becomes(lambda s: s != b_first, "the keys change the view")
        self.keys("Escape")
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == c))
        self.keys("BackSpace")
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == b))
        self.becomes(lambda s: s == b_first, "the skipped picture reopens as at first")

        self.keys("Escape")
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == c))
        self.assertEqual(self.finish("Escape"), "Fertig: 1 Bild gedreht, 2 \u00fcbersprungen, 0 fehlgeschlagen.\n")
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.endswith(".bmp")),
                         ["a (gedreht).bmp", "a.bmp", "b.bmp", "c.bmp"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
