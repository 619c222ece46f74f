#!/usr/bin/env python3
"""The program's texts show whole in any locale: started in the C locale (no LANG, as from a
service manager or a minimal shell) or in a locale that is not installed, a message box shows
the same German text, umlauts and all, as in a UTF-8 locale."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
from xserver import ProgramTest, wait_for, xdotool  # noqa: E402
from test_crash_safety import window_named  # noqa: E402


class BoxInAnyLocale(ProgramTest):
    program_source = PROGRAM
    folder_prefix = "zeilgrad-locale."

    def box_pixels(self, locale, files=(), title="Zeilgrad"):
        """The box of a start on files (none: the registration's) as shown with locale, as
        (size, pixels)."""
        for name in list(self.env):
            if name == "LANG" or name == "LANGUAGE" or name.startswith("LC_"):
                del self.env[name]
        self.env.update(locale)
        p = self.start(*files)
        try:
            box = wait_for(lambda: window_named(self.server, title), 60)
            if box is None:
                if p.poll() is None:
                    p.kill()
                p.wait(10)
                os.set_blocking(p.stderr.fileno(), False)
                text = (p.stderr.read() or b"").decode(errors="replace")
                listing = subprocess.run(["xwininfo", "-root", "-tree"], env=self.server.env(), capture_output=True,
                                         text=True, errors="replace", timeout=20)
                tree = "%s%s (xwininfo: %s; the X server %s)" % (listing.stdout, listing.stderr, listing.returncode,
                                                               "runs" if self.server.process.poll() is None else "has ended")
                self.fail("no box named %r; the program ended with %s; standard error: %r; windows: %s"
                          % (title, p.returncode, text[-3000:], tree[-2000:]))

            def drawn():
                # The box once drawn: the same picture twice in a row.
                shot = subprocess.run(["import", "-window", box, "-depth", "8", "ppm:-"], env=self.server.env(),
                                      capture_output=True, timeout=60).stdout
                fields = shot.split(maxsplit=4)
                if len(fields) < 5 or fields[0] != b"P6":
                    return None
                size = (int(fields[1]), int(fields[2]))
                seen = (size, fields[4])
                if getattr(self, "last", None) == seen and any(b < 0x40 for b in fields[4]):
                    return seen
                self.last = seen
                return None
            self.last = None
            seen = wait_for(drawn, 30, 0.3)
            self.assertIsNotNone(seen, "the box was not drawn")
            xdotool(self.server, "key", "--window", box, "Return")
            p.wait(30)
            return seen
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(10)

    def test_a_box_shows_its_whole_text_in_any_locale(self):
        # The registration's text has umlauts; the report names a file whose name has an umlaut
        # and a byte that is no UTF-8 (shown as a file manager shows it, U+FFFD). A file under
        # review that is no picture is shown in its place; one to render ends in the report.
        broken = os.path.join(os.fsencode(self.dir), "Gr\xc3\xb6\xc3\x9fe \xff (drehen um 1.0000\xc2\xb0 und kippen um "
                              "0.0000\xc2\xb0).bmp".encode("latin-1"))
        with open(broken, "wb") as f:
            f.write(b"no picture")
        boxes = (("registration", (), "Zeilgrad"), ("report", (broken,), "verify() failed"))
        for what, files, title in boxes:
            whole = self.box_pixels({"LC_ALL": "C.UTF-8"}, files, title)
            for locale in ({}, {"LC_ALL": "C"}, {"LANG": "C", "LC_CTYPE": "POSIX"}, {"LANG": "xx_YY.UTF-8"}):
                with self.subTest(box=what, locale=locale):
                    size, pixels = self.box_pixels(locale, files, title)
                    self.assertEqual(size, whole[0], "the box's size differs: its text was cut")
                    self.assertTrue(pixels == whole[1], "the box shows another text")

if __name__ == "__main__":
    unittest.main(verbosity=2)
