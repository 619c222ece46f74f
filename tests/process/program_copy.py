"""What the process tests share: a copy of the real program in a folder of its own (its INI file
is the one beside it), run without a display under a temporary home, and a small BMP to open."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"


def write_bmp(path, width=8, height=6):
    stride = (3 * width + 3) & ~3
    header = b"BM" + struct.pack("<IHHI", 54 + stride * height, 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + bytes(stride * height))


class ProgramCopyTest(unittest.TestCase):
    """self.dir holds home/, run/ (the runtime folder) and bin/zeilgrad (self.program)."""

    PREFIX = "zeilgrad-process."

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.PREFIX)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "XDG_CONFIG_HOME")}
        self.env["HOME"] = os.path.join(self.dir, "home")
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.dir, "run")
        self.env["SDL_VIDEODRIVER"] = "x11"
        os.makedirs(self.env["HOME"])
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.program = os.path.join(self.bin, "zeilgrad")
        shutil.copy2(PROGRAM, self.program)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_program(self, *args, user=None):
        """The program's run on args, as user (a uid that is also its gid) if one is given."""
        def as_user():
            if user is not None:
                os.setgid(user)
                os.setuid(user)
        return subprocess.run([self.program, *args], env=self.env, capture_output=True, timeout=60, text=True,
                              errors="replace", preexec_fn=as_user if user is not None else None)
