#!/usr/bin/env python3
"""Two hundred small pictures through review and render in one run of the real program: every
output is right, and neither memory nor open descriptors grow beyond a fixed bound between the
start and the end of the run."""

import math
import os
import subprocess
import sys
import time
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import ProgramTest, wait_for, window_title, xdotool  # noqa: E402
from test_workflow import DEGREES_PER_RADIAN, pixels_only, reference_render, rounded, write_bmp  # noqa: E402

COUNT = 200
WIDTH, HEIGHT = 160, 120
ANGLED_EVERY = 40           # every 40th picture is turned and tilted, the others kept as they are
RSS_GROWTH_LIMIT_KB = 8192  # what the run may add to the resident size between start and end


def sanitized(program):
    """Whether the program is a sanitizer build, whose allocator keeps per-thread caches."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return "libasan" in out


def memory_and_descriptors(pid):
    with open("/proc/%d/status" % pid) as status:
        rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/%d/fd" % pid))


class Soak(ProgramTest):
    program_source = PROGRAM
    folder_prefix = "zeilgrad-soak."

    def setUp(self):
        super().setUp()
        # Under AddressSanitizer freed memory is held back in a quarantine, which would count
        # as growth here: without it the sanitizer build is measured like any other.
        options = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
        self.scans = os.path.join(self.dir, "scans")
        os.makedirs(self.scans)

    def start(self, *files):
        return super().start(*files, stderr=subprocess.DEVNULL)

    def test_two_hundred_pictures_reviewed_and_rendered_in_one_run(self):
        names = [os.path.join(self.scans, "scan%03d.bmp" % i) for i in range(COUNT)]
        for i, name in enumerate(names):
            write_bmp(name, WIDTH, HEIGHT, seed=i)
        sources = [open(name, "rb").read() for name in names]

        program = self.start(*names)
        window = self.window_of(program)
        xdotool(self.server, "windowfocus", "--sync", window)
        started_at = time.time()
        samples = {}
        for i, name in enumerate(names):
            self.assertTrue(wait_for(lambda: window_title(self.server, window) == name, 30),
                            "picture %d: %s" % (i, window_title(self.server, window)))
            if i == 10:
                samples["start"] = memory_and_descriptors(program.pid)
            keys = ["s", "s", "Next"] if i % ANGLED_EVERY == 0 else []
            if i == COUNT - 1:
                samples["end of review"] = memory_and_descriptors(program.pid)
            xdotool(self.server, "key", "--delay", "5", *keys, "Return")
        # The render phase: measured as often as possible until the program ends; the last
        # measurement counts as the end of the run.
        plain = set(os.path.basename(name) for name in names)
        last = None
        while program.poll() is None and time.time() - started_at < 240:
            try:
                sample = memory_and_descriptors(program.pid)
                done = len(plain.intersection(os.listdir(self.scans)))
            except (OSError, StopIteration):
                break
            last = (done, sample)
        self.assertEqual(program.wait(60), 0)
        elapsed = time.time() - started_at
        self.assertIsNotNone(last)
        self.assertGreaterEqual(last[0], COUNT * 9 // 10, "measured near the end of the render phase")
        samples["end"] = last[1]

        rss_start, fds_start = samples["start"]
        # A render holds three descriptors of its own: the source, its mapping and the output.
        for when, extra_fds in (("end of review", 0), ("end", 3)):
            rss, fds = samples[when]
            limit = RSS_GROWTH_LIMIT_KB * (6 if sanitized(self.program) else 1)
            self.assertLessEqual(rss - rss_start, limit, "%s: %d kB then %d kB" % (when, rss_start, rss))
            self.assertLessEqual(fds, fds_start + extra_fds, "%s: %d descriptors then %d" % (when, fds_start, fds))
        print("\nsoak: %d pictures in %.1f s; VmRSS %d kB -> %d kB (end of review) -> %d kB (render %d of %d); "
              "descriptors %d -> %d -> %d" % (COUNT, elapsed, rss_start, samples["end of review"][0], samples["end"][0],
                                              last[0], COUNT, fds_start, samples["end of review"][1], samples["end"][1]),
              file=sys.stderr)

        outputs = [os.path.join(self.scans, "scan%03d (gedreht).bmp" % i) for i in range(COUNT)]
        self.assertEqual(sorted(os.listdir(self.scans)),
                         sorted([os.path.basename(n) for n in names + outputs]))
        cx, cy = WIDTH // 2, HEIGHT // 2
        rotation_step = math.atan2(1 / 3, max(cx, cy)) * DEGREES_PER_RADIAN
        rotation = rounded(rounded(rotation_step) + rotation_step)  # "s" twice, rounded at each redraw
        tilt = rounded(math.atan2(1 / 3, cx) * DEGREES_PER_RADIAN)  # Page Down once
        angled = reference_render(sources[0], float("%.4f" % rotation), float("%.4f" % tilt), 0.0)
        for i, (name, output) in enumerate(zip(names, outputs)):
            with open(name, "rb") as f:
                self.assertEqual(f.read(), sources[i], name)
            with open(output, "rb") as f:
                rendered = f.read()
            self.assertEqual(rendered[:54], sources[i][:54], output)
            self.assertEqual(len(rendered), len(sources[i]), output)
            if i % ANGLED_EVERY == 0:
                expected = angled if i == 0 else reference_render(sources[i], float("%.4f" % rotation),
                                                                   float("%.4f" % tilt), 0.0)
            else:
                expected = reference_render(sources[i], 0.0, 0.0, 0.0)
            self.assertTrue(pixels_only(rendered, WIDTH, HEIGHT) == pixels_only(expected, WIDTH, HEIGHT), output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
