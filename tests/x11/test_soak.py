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
# How long the run may go without any progress (the next picture shown, the next output made)
# before it counts as stuck: a bound on a hang, not on speed, however loaded the machine is.
STALL_S = 120


def sanitized(program):
    """Whether the program is a sanitizer build, whose allocator keeps per-thread caches."""
    out = subprocess.run(["ldd", program], capture_output=True, text=True).stdout
    return "libasan" in out


def memory_and_descriptors(pid, folder):
    """The resident size (kB) of pid, its open descriptors that are not in folder and those that
    are. Fails with OSError when pid has ended or is ending (its memory gone)."""
    with open("/proc/%d/status" % pid) as status:
        fields = dict(line.split(":", 1) for line in status)
    if "VmRSS" not in fields:
        raise OSError("%d is ending" % pid)
    rss = int(fields["VmRSS"].split()[0])
    # The pictures (and their folder) are open only while one is loaded or rendered: those come
    # and go with the work under way; every other descriptor is there for the whole run.
    others = pictures = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except FileNotFoundError:
            continue  # closed since the listing
        if target == folder or target.startswith(folder + os.sep):
            pictures += 1
        else:
            others += 1
    return rss, others, pictures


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
            wait_for(lambda: window_title(self.server, window) == name or program.poll() is not None, STALL_S)
            self.assertEqual(window_title(self.server, window), name,
                             "picture %d (the program %s)" % (i, "running" if program.poll() is None else
                                                              "ended with %s" % program.returncode))
            if i == 10:
                samples["start"] = memory_and_descriptors(program.pid, self.scans)
            keys = ["s", "s", "Next"] if i % ANGLED_EVERY == 0 else []
            if i == COUNT - 1:
                samples["end of review"] = memory_and_descriptors(program.pid, self.scans)
            xdotool(self.server, "key", "--delay", "5", *keys, "Return")
        # The render phase, measured as often as this loop gets to run until the program ends: every
        # reading is held to the bounds, however late or early this loop happens to run.
        outputs = [os.path.join(self.scans, "scan%03d (gedreht).bmp" % i) for i in range(COUNT)]
        finished = set(os.path.basename(name) for name in outputs)
        render_samples = []
        progress = (0, time.time())  # outputs made, and when the last of them was first seen
        while program.poll() is None:
            try:
                sample = memory_and_descriptors(program.pid, self.scans)
                done = len(finished.intersection(os.listdir(self.scans)))
            except OSError:
                break
            render_samples.append((done, sample))
            if done > progress[0]:
                progress = (done, time.time())
            self.assertLess(time.time() - progress[1], STALL_S, "no render ended in %d s after %d of %d" % (STALL_S, done, COUNT))
        self.assertEqual(program.wait(STALL_S), 0)
        elapsed = time.time() - started_at

        rss_start, fds_start, _ = samples["start"]
        limit = RSS_GROWTH_LIMIT_KB * (6 if sanitized(self.program) else 1)
        rss, fds, _ = samples["end of review"]
        self.assertLessEqual(rss - rss_start, limit, "end of review: %d kB then %d kB" % (rss_start, rss))
        self.assertLessEqual(fds, fds_start, "end of review: %d descriptors then %d" % (fds_start, fds))
        # Of the pictures' folder, a review holds the picture loaded ahead (its file, open while it
        # loads) and at most two more. A render holds the source, the claim on it that keeps other
        # starts off it, its mapping (a descriptor of its own) and the output, or the folder once
        # the output is closed; for a moment a fifth: the source opened again to see that its name
        # still means the file rendered.
        for when, (_, _, pictures) in [("start", samples["start"]), ("end of review", samples["end of review"])]:
            self.assertLessEqual(pictures, 3, "%s: %d descriptors in the pictures' folder" % (when, pictures))
        for done, (_, _, pictures) in render_samples:
            self.assertLessEqual(pictures, 5, "render %d of %d: %d descriptors in the pictures' folder" % (done, COUNT, pictures))
        for done, (rss, fds, _) in render_samples:
            self.assertLessEqual(rss - rss_start, limit, "render %d of %d: %d kB then %d kB" % (done, COUNT, rss_start, rss))
            # Once every output is there the program is ending: saving its settings (a temporary
            # file, then its folder) and a sanitizer build's leak check (/proc/self/task) each
            # hold a descriptor for a moment, which is not one a render kept.
            if done < COUNT:
                self.assertLessEqual(fds, fds_start, "render %d of %d: %d descriptors then %d" % (done, COUNT, fds_start, fds))
        last = render_samples[-1] if render_samples else (0, samples["end of review"])
        print("\nsoak: %d pictures in %.1f s; VmRSS %d kB -> %d kB (end of review) -> %d kB (render %d of %d, %d readings); "
              "descriptors %d -> %d -> %d" % (COUNT, elapsed, rss_start, samples["end of review"][0], last[1][0], last[0], COUNT,
                                              len(render_samples), fds_start, samples["end of review"][1], last[1][1]),
              file=sys.stderr)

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
