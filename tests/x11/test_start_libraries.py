#!/usr/bin/env python3
"""The libraries loaded at run time, under a private Xvfb: without a usable fontconfig no text
can be drawn, and the start ends in the failure report (as without any font), after standard
error has named the library."""

import os
import sys
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import ProgramTest, wait_for  # noqa: E402
from test_workflow import write_bmp  # noqa: E402


class StartLibraries(ProgramTest):
    program_source = PROGRAM
    folder_prefix = "zeilgrad-libraries."

    def test_a_broken_font_library_is_named_before_the_failure_report(self):
        libraries = os.path.join(self.dir, "lib")
        os.makedirs(libraries)
        with open(os.path.join(libraries, "libfontconfig.so.1"), "wb") as f:
            f.write(b"not a library")
        self.env["LD_LIBRARY_PATH"] = libraries
        picture = os.path.join(self.dir, "scan.bmp")
        write_bmp(picture, 40, 30)
        p = self.start(picture)
        os.set_blocking(p.stderr.fileno(), False)
        text = b""

        def named():
            nonlocal text
            text += p.stderr.read() or b""
            return b"verify() failed" in text
        self.assertTrue(wait_for(named, timeout=30), text)
        p.kill()
        p.wait(10)
        self.assertIn("Zeilgrad kann die Bibliothek libfontconfig.so.1 nicht laden: ", text.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
