#!/usr/bin/env python3
"""The real program killed at the worst moments, and short of disk: during a load, during a
render, at each rename, with a file-size limit. Whatever happens, every picture is under its
plain or its annotated name with its bytes unchanged, and the next run finishes the job."""

import os
import resource
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import ProgramTest, find_window, wait_for, window_title, xdotool  # noqa: E402

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
DEGREE = "\u00b0"


def bmp_bytes(width, height, seed=0):
    stride = (3 * width + 3) & ~3
    base = bytes((i * 7 + seed * 13 + (i // 3) % 5) & 0xFF for i in range(stride + 256))
    rows = b"".join(base[(y * 11) % 256:(y * 11) % 256 + stride] for y in range(height))
    header = b"BM" + struct.pack("<IHHI", 54 + len(rows), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
    return header + info + rows


def annotated(stem, rotation, tilt):
    return "%s (drehen um %.4f%s und kippen um %.4f%s).bmp" % (stem, rotation, DEGREE, tilt, DEGREE)


def bytes_read(pid):
    """The bytes the process has read through its descriptors so far, or 0 once it is gone."""
    try:
        with open("/proc/%d/io" % pid) as io:
            for line in io:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def window_named(server, part):
    """A top-level window whose name holds part (message boxes name themselves in UTF-8 only,
    which xdotool's search does not read), or None."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=server.env(), capture_output=True, text=True,
                          errors="replace", timeout=20).stdout
    for line in tree.splitlines():
        if part in line and line.split() and line.split()[0].startswith("0x"):
            return str(int(line.split()[0], 16))
    return None


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


class CrashSafety(ProgramTest):
    program_source = PROGRAM
    folder_prefix = "zeilgrad-crash."

    def setUp(self):
        super().setUp()
        self.scans = os.path.join(self.dir, "scans")
        os.makedirs(self.scans)

    def write(self, name, data):
        path = os.path.join(self.scans, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def names(self):
        return sorted(os.listdir(self.scans))

    def unfinished(self):
        """The output being written, under its temporary name; None when there is none."""
        for n in os.listdir(self.scans):
            if n.startswith(".zeilgrad-") and n.endswith(".part"):
                return os.path.join(self.scans, n)
        return None

    def kill_now(self, p):
        p.kill()
        p.wait(10)

    def stop_when(self, p, condition, timeout=60):
        """Stops the process once condition() holds; False when it ended or the time passed first."""
        deadline = time.time() + timeout
        while time.time() < deadline and p.poll() is None:
            if condition():
                p.send_signal(signal.SIGSTOP)
                return True
            time.sleep(0.0005)
        return False

    def review_and_confirm(self, path, keys=("s", "Return")):
        """Starts the program on a plain file, confirms it when shown, waits for the end."""
        p = self.start(path)
        window = self.window_of(p)
        self.assertTrue(wait_for(lambda: window_title(self.server, window) == path, 60), window_title(self.server, window))
        xdotool(self.server, "windowfocus", "--sync", window)
        for key in keys:
            xdotool(self.server, "key", key)
        self.assertEqual(p.wait(120), 0, p.stderr.read().decode(errors="replace"))

    def test_killed_during_a_load_the_picture_keeps_its_name_and_the_next_run_does_the_job(self):
        data = bmp_bytes(3000, 12000)
        path = self.write("big.bmp", data)
        p = self.start(path)
        # The load reads the picture twice, side by side: once for the preview, once for the
        # angle proposal.
        self.assertTrue(self.stop_when(p, lambda: bytes_read(p.pid) > 4 << 20), "the load was not seen")
        self.assertLess(bytes_read(p.pid), 2 * len(data), "stopped in the middle of the load")
        self.kill_now(p)
        self.assertEqual(self.names(), ["big.bmp"])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

        self.review_and_confirm(path, keys=("Home", "Return"))
        self.assertEqual(self.names(), ["big (gedreht).bmp", "big.bmp"])
        self.assertEqual(size_of(os.path.join(self.scans, "big (gedreht).bmp")), len(data))

    def test_killed_during_a_render_the_source_keeps_its_annotated_name_and_the_next_run_replaces_the_output(self):
        data = bmp_bytes(2000, 12000, seed=3)
        name = annotated("page", 1.25, -0.5)
        path = self.write(name, data)
        output = os.path.join(self.scans, "page (gedreht).bmp")
        p = self.start(path)
        self.assertTrue(self.stop_when(p, lambda: size_of(self.unfinished() or "") > 54 + 100 * 6000),
                        "the render was not seen")
        unfinished = self.unfinished()
        self.assertLess(size_of(unfinished), len(data), "stopped in the middle of the render")
        self.kill_now(p)
        # The unfinished output never carries the output's name; a kill leaves it under its own.
        self.assertEqual(self.names(), sorted([name, os.path.basename(unfinished)]))
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

        # The same render, uninterrupted, elsewhere: the rerun must give exactly its output.
        reference_dir = os.path.join(self.dir, "reference")
        os.makedirs(reference_dir)
        shutil.copy2(path, os.path.join(reference_dir, name))
        q = self.start(os.path.join(reference_dir, name))
        self.assertEqual(q.wait(120), 0, q.stderr.read().decode(errors="replace"))

        again = self.start(path)
        self.assertEqual(again.wait(120), 0, again.stderr.read().decode(errors="replace"))
        self.assertEqual(self.names(), sorted(["page (gedreht).bmp", "page.bmp", os.path.basename(unfinished)]))
        with open(os.path.join(self.scans, "page.bmp"), "rb") as f:
            self.assertEqual(f.read(), data)
        with open(output, "rb") as f, open(os.path.join(reference_dir, "page (gedreht).bmp"), "rb") as g:
            self.assertTrue(f.read() == g.read(), "the rerun's output equals an uninterrupted render")

    @unittest.skipUnless(shutil.which("strace"), "needs strace to stop the program at a rename")
    def test_killed_at_each_rename_every_file_keeps_one_of_its_names(self):
        data = bmp_bytes(40, 30, seed=5)
        cases = [
            # (which rename, names afterwards): the review's rename to the annotated name, and
            # the render's rename back to the plain name, each killed on entering the call.
            (1, ["scan.bmp"]),
            (2, [annotated("scan", 0, 0), "scan (gedreht).bmp"]),
        ]
        for which, expected in cases:
            with self.subTest(rename=which):
                for leftover in os.listdir(self.scans):
                    os.remove(os.path.join(self.scans, leftover))
                path = self.write("scan.bmp", data)
                p = self.start(path, prefix=("strace", "-f", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                             "inject=renameat2:signal=KILL:when=%d" % which))
                window = self.window_of(p)
                self.assertTrue(wait_for(lambda: window_title(self.server, window) == path, 60))
                xdotool(self.server, "windowfocus", "--sync", window)
                xdotool(self.server, "key", "Return")
                self.assertNotEqual(p.wait(60), 0)
                self.assertTrue(wait_for(lambda: not find_window(self.server, timeout=0.2), 10))
                self.assertEqual(self.names(), sorted(expected))
                kept = [n for n in expected if n != "scan (gedreht).bmp"][0]
                with open(os.path.join(self.scans, kept), "rb") as f:
                    self.assertEqual(f.read(), data)
                # The next run finishes the job from where it stood.
                if kept == "scan.bmp":
                    self.review_and_confirm(path, keys=("Return",))
                else:
                    again = self.start(os.path.join(self.scans, kept))
                    self.assertEqual(again.wait(60), 0, again.stderr.read().decode(errors="replace"))
                self.assertEqual(self.names(), ["scan (gedreht).bmp", "scan.bmp"])
                self.assertEqual(size_of(os.path.join(self.scans, "scan (gedreht).bmp")), len(data))

    def test_an_instance_killed_with_its_window_open_does_not_stop_the_next_start(self):
        first = self.write("first.bmp", bmp_bytes(30, 20))
        second = self.write("second.bmp", bmp_bytes(30, 20, seed=2))
        p = self.start(first)
        window = self.window_of(p)
        self.assertTrue(wait_for(lambda: window_title(self.server, window) == first, 60))
        self.kill_now(p)
        self.assertTrue(os.path.exists(os.path.join(self.env["XDG_RUNTIME_DIR"], "zeilgrad.window")),
                        "the killed instance left its socket behind")
        # Not stopped: it finds no window behind the dead socket, takes the first instance's part
        # and does its job (each wait of it bounded); how fast is for no test to say.
        self.review_and_confirm(second, keys=("Return",))
        self.assertEqual(self.names(), ["first.bmp", "second (gedreht).bmp", "second.bmp"])

    def test_a_full_disk_during_a_render_is_reported_and_the_next_run_renders_again(self):
        data = bmp_bytes(600, 800, seed=7)
        name = annotated("full", -2.5, 0.75)
        path = self.write(name, data)
        output = os.path.join(self.scans, "full (gedreht).bmp")
        limit = 54 + 200 * 1800 + 77

        def small_disk():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        p = self.start(path, preexec=small_disk)
        # The report goes to standard error, then into a box; what is on disk is final by then.
        box = wait_for(lambda: window_named(self.server, "verify() failed in render.cpp"), 60)
        self.assertIsNotNone(box, "no report box")
        self.assertIsNone(p.poll(), "the program waits for the box")
        xdotool(self.server, "key", "--window", box, "Return")
        self.assertEqual(p.wait(20), 255)
        text = p.stderr.read().decode(errors="replace")
        self.assertRegex(text, r"verify\(\) failed in render\.cpp line \d+")
        self.assertIn("GetLastError() = 27: File too large", text)
        self.assertIn('S = "%s"' % output, text)
        # The unfinished output is gone, so the disk is not left full.
        self.assertEqual(self.names(), [name])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), data)

        again = self.start(path)
        self.assertEqual(again.wait(60), 0, again.stderr.read().decode(errors="replace"))
        self.assertEqual(self.names(), ["full (gedreht).bmp", "full.bmp"])
        self.assertEqual(size_of(output), len(data))

    def test_an_ending_signal_during_a_render_ends_it_as_closing_the_window_does(self):
        data = bmp_bytes(2000, 12000, seed=4)
        name = annotated("page", 1.25, -0.5)
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                for leftover in os.listdir(self.scans):
                    os.remove(os.path.join(self.scans, leftover))
                path = self.write(name, data)
                earlier = self.write("page (gedreht).bmp", b"earlier output")
                p = self.start(path)
                # Stopped where it is when seen, so that the signal is there before the last row
                # however fast this machine renders.
                self.assertTrue(self.stop_when(p, lambda: size_of(self.unfinished() or "") > 54), "the render was not seen")
                self.assertLess(size_of(self.unfinished() or ""), len(data), "stopped only after the last row")
                p.send_signal(number)
                p.send_signal(signal.SIGCONT)
                # Ended by the signal once it has cleaned up: 128 + its number in a shell.
                self.assertEqual(p.wait(60), -number, p.stderr.read().decode(errors="replace"))
                self.assertEqual(self.names(), sorted([name, "page (gedreht).bmp"]))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), data)
                with open(earlier, "rb") as f:
                    self.assertEqual(f.read(), b"earlier output")
                # Resumable: the next run renders it.
                again = self.start(path)
                self.assertEqual(again.wait(120), 0, again.stderr.read().decode(errors="replace"))
                self.assertEqual(self.names(), ["page (gedreht).bmp", "page.bmp"])
                self.assertEqual(size_of(earlier), len(data))


if __name__ == "__main__":
    unittest.main(verbosity=2)
