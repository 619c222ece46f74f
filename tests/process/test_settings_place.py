#!/usr/bin/env python3
"""Where each build keeps Zeilgrad.ini: the build in the checkout beside itself, the installed
build (make install, make deb) only in the user's configuration folder, for root too."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from folder_tree import tree  # noqa: E402
from program_copy import ProgramCopyTest, write_bmp  # noqa: E402

INSTALLED = os.environ.get("ZG_INSTALLED_PROGRAM", "")


@unittest.skipUnless(os.path.isfile(INSTALLED), "ZG_INSTALLED_PROGRAM names no program")
class SettingsPlace(ProgramCopyTest):
    PREFIX = "zeilgrad-settings."

    def setUp(self):
        super().setUp()
        self.picture = os.path.join(self.dir, "p.bmp")
        write_bmp(self.picture)

    def use_installed_build(self):
        os.remove(self.program)
        shutil.copy2(INSTALLED, self.program)

    def start(self):
        """A start on the picture: it reads its settings, then ends for want of a display."""
        result = self.run_program(self.picture)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn("verify()", result.stderr)
        return result

    def test_each_build_writes_its_calibration_where_it_belongs(self):
        # (build, XDG_CONFIG_HOME or None, where the new file must be, relative to self.dir)
        cases = [
            ("checkout", None, "bin/Zeilgrad.ini"),
            ("installed", None, "home/.config/zeilgrad/Zeilgrad.ini"),
            ("installed", "config", "config/zeilgrad/Zeilgrad.ini"),
        ]
        for build, config, expected in cases:
            with self.subTest(build=build, config=config):
                self.tearDown()
                self.setUp()
                if build == "installed":
                    self.use_installed_build()
                if config is not None:
                    self.env["XDG_CONFIG_HOME"] = os.path.join(self.dir, config)
                before = tree(self.dir)
                self.start()
                after = tree(self.dir)
                # The runtime folder gets its lock file, as at every start.
                made = sorted(k for k in after if after[k] is not None and k not in before and not k.startswith("run/"))
                self.assertEqual(made, [expected])
                self.assertEqual(after[expected], b"[Calibration]\nTilt=0\n")
                for name, content in before.items():
                    self.assertEqual(after.get(name), content, name)

    def test_the_installed_build_writes_nothing_beside_itself_even_as_root(self):
        # The folder of an installed program belongs to no user: whoever starts it, and root
        # most of all (who may write there), leaves it as it was.
        self.use_installed_build()
        os.chmod(self.bin, 0o755)
        before = tree(self.bin)
        for _ in range(2):
            self.start()
        self.assertEqual(tree(self.bin), before)
        self.assertEqual(sorted(os.listdir(self.bin)), ["zeilgrad"])

    def test_the_installed_build_ignores_a_file_beside_itself(self):
        # Left there by an older build, it would override every user's own calibration.
        beside = os.path.join(self.bin, "Zeilgrad.ini")
        with open(beside, "w") as f:
            f.write("[Calibration]\nTilt=no angle\n[Review]\nProposal=1\n")
        own = os.path.join(self.env["HOME"], ".config", "zeilgrad", "Zeilgrad.ini")
        # The checkout build reads it, and so reports the value that is no angle.
        result = self.run_program(self.picture)
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertIn("Tilt=no angle", result.stderr)
        self.assertFalse(os.path.exists(own))
        # The installed build reads the user's own file alone.
        self.use_installed_build()
        self.start()
        with open(own) as f:
            self.assertEqual(f.read(), "[Calibration]\nTilt=0\n")
        with open(beside) as f:
            self.assertEqual(f.read(), "[Calibration]\nTilt=no angle\n[Review]\nProposal=1\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
