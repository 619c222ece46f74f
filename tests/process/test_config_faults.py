#!/usr/bin/env python3
"""The real program on configuration it cannot use: an INI file that is a folder, too large, a
link or unreadable, and a registry store that is not ours. Each ends in the failure report
naming the file, and the file is left exactly as it was."""

import os
import shutil
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_copy import ProgramCopyTest, write_bmp  # noqa: E402


def snapshot(path):
    """What a path is, to show that it was not touched: kind, bytes or entries, mode."""
    info = os.lstat(path)
    if stat.S_ISLNK(info.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISDIR(info.st_mode):
        return ("folder", sorted(os.listdir(path)), info.st_mode)
    with open(path, "rb") as f:
        return ("file", f.read(), info.st_mode, info.st_ino)


class ConfigFaults(ProgramCopyTest):
    PREFIX = "zeilgrad-config."

    def setUp(self):
        super().setUp()
        # Readable by the other user that some cases run the program as.
        os.chmod(self.dir, 0o755)
        self.env["XDG_DATA_HOME"] = os.path.join(self.dir, "data")
        self.ini = os.path.join(self.bin, "Zeilgrad.ini")
        self.picture = os.path.join(self.dir, "p.bmp")
        write_bmp(self.picture)

    def assert_report(self, result, argument, error=None):
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertRegex(result.stderr, r"verify\(\) failed in startup\.cpp line \d+")
        if error:
            self.assertIn("GetLastError() = %s" % error, result.stderr)
        self.assertIn('S = "%s"' % argument, result.stderr)

    def test_an_ini_file_that_cannot_be_used_is_reported_and_left_alone(self):
        target = os.path.join(self.dir, "elsewhere.ini")

        def folder():
            os.makedirs(os.path.join(self.ini, "inside"))

        def too_large():
            with open(self.ini, "w") as f:
                f.write("[Calibration]\n" + ";" * (1 << 20) + "\n")

        def link():
            with open(target, "w") as f:
                f.write("[Other]\nKey=1\n")
            os.symlink(target, self.ini)

        cases = [
            ("a folder", folder, "21: Is a directory"),
            ("larger than an INI file can be", too_large, "27: File too large"),
            ("a symbolic link", link, "40: Too many levels of symbolic links"),
        ]
        for what, make, error in cases:
            with self.subTest(what):
                make()
                before = snapshot(self.ini)
                self.assert_report(self.run_program(self.picture), self.ini, error)
                self.assertEqual(snapshot(self.ini), before)
                if what == "a symbolic link":
                    with open(target) as f:
                        self.assertEqual(f.read(), "[Other]\nKey=1\n")
                    os.remove(target)
                if os.path.isdir(self.ini) and not os.path.islink(self.ini):
                    shutil.rmtree(self.ini)
                else:
                    os.remove(self.ini)

    def test_an_ini_file_the_user_may_not_read_is_reported_and_left_alone(self):
        with open(self.ini, "w") as f:
            f.write("[Calibration]\nTilt=0.5\n")
        os.chmod(self.ini, 0o200)
        before = snapshot(self.ini)
        # As root every file is readable: the program then runs as another user, with a
        # runtime folder of its own.
        user = None
        if os.geteuid() == 0:
            user = 65534
            os.chown(self.env["XDG_RUNTIME_DIR"], user, user)
        result = self.run_program(self.picture, user=user)
        self.assert_report(result, self.ini, "13: Permission denied")
        self.assertEqual(snapshot(self.ini), before)

    def test_a_registry_store_that_is_not_ours_is_reported_and_left_alone(self):
        store = os.path.join(self.env["XDG_DATA_HOME"], "zeilgrad", "registry")
        os.makedirs(os.path.dirname(store))
        cases = [
            ("another format", b"[HKEY_CLASSES_ROOT\\.bmp]\n@=\"Paint.Picture\"\n"),
            ("cut short", b"zeilgrad-registry 1\nV\t.bmp\tPaint.Pic"),
            ("a later version", b"zeilgrad-registry 2\nV\t.bmp\tPaint.Picture\n"),
            ("binary", bytes(range(256)) * 4),
        ]
        for what, content in cases:
            with self.subTest(what):
                with open(store, "wb") as f:
                    f.write(content)
                before = snapshot(store)
                result = self.run_program()
                self.assertEqual(result.returncode, 255, result.stderr)
                self.assertRegex(result.stderr, r"verify\(\) failed in startup\.cpp line \d+")
                self.assertIn("Function Arguments: S = \".bmp\\shell\\Zeilgrad\\command\"", result.stderr)
                self.assertNotIn("Registrierung", result.stderr.split("verify()")[0])
                self.assertEqual(snapshot(store), before)
                self.assertEqual(sorted(os.listdir(os.path.dirname(store))), ["registry"])
                self.assertFalse(os.path.exists(os.path.join(self.env["XDG_DATA_HOME"], "applications")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
