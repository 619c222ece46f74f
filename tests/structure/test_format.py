#!/usr/bin/env python3
"""The program's C and C++ sources keep the style of .clang-format: clang-format (the version
Debian 12 ships) would change none of their lines. A file it would change is named with the
first lines it would change."""

import os
import subprocess
import sys
import unittest

ROOT = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else os.getcwd()
FOLDERS = ("app", "image", "text", "report", "platform", "tests", "bench", "tools")
EXTENSIONS = (".cpp", ".h", ".c")


def sources():
    for folder in FOLDERS:
        for top, dirs, files in os.walk(os.path.join(ROOT, folder)):
            dirs[:] = sorted(d for d in dirs if not d.startswith(("build", ".")) and d != "corpus")
            for name in sorted(files):
                if name.endswith(EXTENSIONS):
                    yield os.path.join(top, name)


class Style(unittest.TestCase):
    def test_every_source_is_formatted(self):
        files = list(sources())
        self.assertTrue(files, "no sources under " + ROOT)
        unformatted = []
        for i in range(0, len(files), 50):
            batch = files[i:i + 50]
            run = subprocess.run(["clang-format", "--style=file", "--dry-run", "--Werror"] + batch,
                                 cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
            if run.returncode != 0:
                unformatted.append(run.stderr.decode(errors="replace")[:2000])
        self.assertEqual(unformatted, [], "\n".join(unformatted))


if __name__ == "__main__":
    unittest.main(verbosity=2)
