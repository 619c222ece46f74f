#!/usr/bin/env python3
"""zeilgrad --auto without a display: sure pages straightened exactly as the render phase
renders them, doubtful and damaged ones left as they were, many starts sharing one folder, a
stop that leaves every file whole, a dry run, and usage errors that touch nothing."""

import csv
import math
import select
import os
import shutil
import signal
import struct
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_copy import PROGRAM, ProgramCopyTest, write_bmp  # noqa: E402

BUILD = os.path.dirname(os.path.abspath(PROGRAM))
MAKE_SAMPLE = os.path.join(BUILD, "tools", "make_sample")
RENDER_PHASE = os.path.join(BUILD, "tests", "helper_render_phase")
DEGREE = "\u00b0"


def annotated(name, rotation, tilt):
    stem, extension = os.path.splitext(name)
    return "%s (drehen um %s%s und kippen um %s%s)%s" % (stem, rotation, DEGREE, tilt, DEGREE, extension)


def copy_of(name):
    stem, extension = os.path.splitext(name)
    return stem + " (gedreht)" + extension


def bmp_to_png(bmp_path, png_path):
    """The 24-bit BMP's pixels as an 8-bit RGB PNG."""
    data = read(bmp_path)
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (3 * width + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):
        row = data[54 + y * stride:54 + y * stride + 3 * width]
        rgb = bytearray(row)
        rgb[0::3], rgb[2::3] = row[2::3], row[0::3]
        rows.append(b"\x00" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(png_path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows), 6)) + chunk(b"IEND", b""))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def folder_state(folder):
    """Every file's name and bytes."""
    return {name: read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}


class Batch(ProgramCopyTest):
    PREFIX = "zeilgrad-batch."

    def setUp(self):
        super().setUp()
        self.pages = os.path.join(self.dir, "pages")
        os.makedirs(self.pages)

    # Pages without shear: the proposal is sure of those (of a sheared one it may not be).
    def sample(self, name, rotation, shear, width=620, height=877):
        path = os.path.join(self.pages, name)
        subprocess.run([MAKE_SAMPLE, path, str(width), str(height), str(rotation), str(shear)], check=True)
        return path

    def rows(self, csv_path):
        with open(csv_path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        self.assertEqual(rows[0], ["file", "status", "rotation", "tilt", "confidence", "reason", "milliseconds"])
        return {os.path.basename(row[0]): row for row in rows[1:]}

    def auto(self, *args, **kwargs):
        return self.run_program("--auto", *args, **kwargs)

    def render_phase(self, tilt, source, plain, rotation, tilt_angle):
        """The render phase's copy of source named plain with the angles, in a folder of its own."""
        folder = os.path.join(self.dir, "reference")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        path = os.path.join(folder, annotated(plain, rotation, tilt_angle))
        shutil.copyfile(source, path)
        result = subprocess.run([RENDER_PHASE, str(tilt), path], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(folder)), sorted([plain, copy_of(plain)]))
        return read(os.path.join(folder, copy_of(plain)))


class Straighten(Batch):
    def test_sure_pages_are_straightened_as_the_render_phase_renders_them(self):
        # Known angles (rotation, shear of the page) and the review's angles that straighten them.
        pages = {"a.bmp": (1.5, 0.0), "b.bmp": (-2.0, 0.0), "c.bmp": (0.7, 0.0)}
        for calibration in ("0", "0.5"):
            with self.subTest(calibration=calibration):
                shutil.rmtree(self.pages)
                os.makedirs(self.pages)
                with open(os.path.join(self.bin, "Zeilgrad.ini"), "w") as f:
                    f.write("[Calibration]\nTilt=%s\n" % calibration)
                for name, (rotation, shear) in pages.items():
                    self.sample(name, rotation, shear)
                bmp_to_png(self.sample("d.bmp", 1.0, 0.0), os.path.join(self.pages, "d.png"))
                os.remove(os.path.join(self.pages, "d.bmp"))
                write_bmp(os.path.join(self.pages, "blank.bmp"), 300, 400)
                # A copy the program made is never a source; a name with angles is rendered with them.
                shutil.copyfile(os.path.join(self.pages, "a.bmp"), os.path.join(self.pages, "old (gedreht).bmp"))
                given = annotated("e.bmp", "1.2500", "-0.5000")
                shutil.copyfile(os.path.join(self.pages, "b.bmp"), os.path.join(self.pages, given))
                before = folder_state(self.pages)

                result = self.auto("--csv", os.path.join(self.dir, "out.csv"), self.pages)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn("verify", result.stderr)
                rows = self.rows(os.path.join(self.dir, "out.csv"))
                self.assertEqual(sorted(rows), ["a.bmp", "b.bmp", "blank.bmp", "c.bmp", "d.png", given])
                self.assertEqual(rows["blank.bmp"][1], "review")
                self.assertNotEqual(rows["blank.bmp"][5], "")
                after = folder_state(self.pages)
                self.assertEqual(after["blank.bmp"], before["blank.bmp"])
                self.assertEqual(after["old (gedreht).bmp"], before["old (gedreht).bmp"])
                for name in ("a.bmp", "b.bmp", "c.bmp", "d.png", given):
                    row = rows[name]
                    self.assertEqual(row[1], "straightened", row)
                    plain = name if name != given else "e.bmp"
                    # The source has its plain name and bytes back; the copy is the render phase's.
                    self.assertEqual(after[plain], before[name])
                    copy = after[copy_of(plain)]
                    want = self.render_phase(calibration, os.path.join(self.pages, plain), plain, row[2], row[3])
                    self.assertEqual(copy, want, name)
                self.assertEqual(rows[given][2:4], ["1.2500", "-0.5000"])
                # The angles straighten the page's lines under the calibration, as the review's:
                # the top strip runs along tan(rotation + calibration) + tan(tilt).
                for name, (rotation, _) in pages.items():
                    turned = math.radians(float(rows[name][2]) + float(calibration))
                    lines = math.degrees(math.atan(math.tan(turned) + math.tan(math.radians(float(rows[name][3])))))
                    self.assertAlmostEqual(lines, -rotation, delta=0.05)
                self.assertEqual(sorted(after), sorted(["a.bmp", "b.bmp", "c.bmp", "d.png", "e.bmp", "blank.bmp",
                                                        "old (gedreht).bmp"] +
                                                       [copy_of(n) for n in ("a.bmp", "b.bmp", "c.bmp", "d.png",
                                                                              "e.bmp")]))
                self.assertIn("zur Durchsicht", result.stdout)
                self.assertIn("'%s'" % os.path.join(self.pages, "blank.bmp"), result.stdout)

    def test_a_second_run_finds_the_work_done(self):
        self.sample("a.bmp", 1.0, 0)
        self.assertEqual(self.auto(self.pages).returncode, 0)
        before = folder_state(self.pages)
        result = self.auto("--csv", os.path.join(self.dir, "again.csv"), self.pages)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(folder_state(self.pages), before)
        self.assertEqual(self.rows(os.path.join(self.dir, "again.csv")), {})

    def test_names_are_quoted_in_the_csv(self):
        names = ['comma, page.bmp', 'quote "page".bmp', 'line\nbreak.bmp']
        for name in names:
            self.sample(name, 1.0, 0.0, 400, 566)
        result = self.auto("--dry-run", "--csv", os.path.join(self.dir, "q.csv"), self.pages)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(self.rows(os.path.join(self.dir, "q.csv"))), sorted(names))

    def test_no_display_library_is_ever_loaded(self):
        self.sample("a.bmp", 1.0, 0)
        write_bmp(os.path.join(self.pages, "blank.bmp"), 300, 400)
        self.env["LD_DEBUG"] = "files"
        # No display named, and one named that is not there (a start that tried would load SDL).
        for display in (None, ":99"):
            with self.subTest(display=display):
                if display is not None:
                    self.env["DISPLAY"] = display
                for name in os.listdir(self.pages):
                    if "(gedreht)" in name:
                        os.remove(os.path.join(self.pages, name))
                result = self.auto(self.pages)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("a (gedreht).bmp", os.listdir(self.pages))
                self.assertIn("libc.so", result.stderr)  # the loader's trace is there
                self.assertNotIn("libSDL2", result.stderr)
                self.assertNotIn("libX11", result.stderr)
                self.assertEqual(os.listdir(self.env["XDG_RUNTIME_DIR"]), [])  # no mutex, no hand-off


class SharedFolder(Batch):
    def test_eight_starts_straighten_each_page_once(self):
        for i in range(48):
            self.sample("page%02d.bmp" % i, 0.3 + 0.05 * i, 0, 400, 566)
        before = folder_state(self.pages)
        starts = [subprocess.Popen([self.program, "--auto", "--jobs", "2", "--quiet", "--csv",
                                    os.path.join(self.dir, "s%d.csv" % k), self.pages],
                                   env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                  for k in range(8)]
        for start in starts:
            _, err = start.communicate(timeout=120)
            self.assertEqual(start.returncode, 0, err)
        straightened = []
        for k in range(8):
            for name, row in self.rows(os.path.join(self.dir, "s%d.csv" % k)).items():
                self.assertEqual(row[1], "straightened", row)
                straightened.append(name)
        self.assertEqual(sorted(straightened), sorted(before))
        after = folder_state(self.pages)
        self.assertEqual(sorted(after), sorted(list(before) + [copy_of(n) for n in before]))
        for name in before:
            self.assertEqual(after[name], before[name])


class Faults(Batch):
    def test_damaged_files_are_skipped_with_status_1(self):
        self.sample("good.bmp", 1.0, 0)
        cut = read(self.sample("cut.bmp", 1.0, 0))
        write(os.path.join(self.pages, "cut.bmp"), cut[:len(cut) // 2])
        write(os.path.join(self.pages, "noise.png"), b"\x89PNG\r\n\x1a\n" + bytes(range(200)))
        write(os.path.join(self.pages, "empty.tif"), b"")
        before = folder_state(self.pages)
        result = self.auto("--csv", os.path.join(self.dir, "f.csv"), self.pages)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertNotIn("verify", result.stderr)
        self.assertNotIn("GetLastError", result.stderr)
        lines = result.stderr.strip().split("\n")
        self.assertEqual(len(lines), 3, result.stderr)
        for damaged, line in zip(("cut.bmp", "empty.tif", "noise.png"), sorted(lines)):
            self.assertIn(damaged + "\u201c", line)
            self.assertTrue(line.startswith("Die Datei"), line)
        rows = self.rows(os.path.join(self.dir, "f.csv"))
        self.assertEqual({n: r[1] for n, r in rows.items()},
                         {"good.bmp": "straightened", "cut.bmp": "failed", "noise.png": "failed", "empty.tif": "failed"})
        after = folder_state(self.pages)
        for damaged in ("cut.bmp", "noise.png", "empty.tif"):
            self.assertEqual(after[damaged], before[damaged])
        self.assertEqual(sorted(after), sorted(list(before) + ["good (gedreht).bmp"]))
        self.assertIn("3 fehlgeschlagen", result.stdout)


    @unittest.skipIf(os.geteuid() == 0, "root reads every folder")
    def test_an_unreadable_subfolder_is_said_and_counted(self):
        self.sample("top.bmp", 1.0, 0, 400, 566)
        closed = os.path.join(self.pages, "closed")
        os.makedirs(closed)
        os.chmod(closed, 0)
        self.addCleanup(os.chmod, closed, 0o755)
        result = self.auto("--recursive", self.pages)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(len(result.stderr.strip().split("\n")), 1, result.stderr)
        self.assertIn("closed\u201c", result.stderr)
        self.assertIn("top (gedreht).bmp", os.listdir(self.pages))


class Stop(Batch):
    def test_a_stop_leaves_every_file_whole_and_the_same_command_finishes(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                shutil.rmtree(self.pages)
                os.makedirs(self.pages)
                for i in range(120):
                    self.sample("p%03d.bmp" % i, 0.5 + 0.01 * i, 0, 300, 424)
                originals = folder_state(self.pages)
                command = [self.program, "--auto", "--jobs", "2", self.pages]
                start = subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                         text=True)
                # Stopped once the first copy is there, well before the rest.
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and start.poll() is None and \
                        not any("(gedreht)" in n for n in os.listdir(self.pages)):
                    time.sleep(0.002)
                start.send_signal(sig)
                out, err = start.communicate(timeout=60)
                self.assertEqual(start.returncode, 128 + sig, err)
                self.assertIn("Abgebrochen", out)
                self.assertIn("derselbe Befehl", out)
                names = os.listdir(self.pages)
                self.assertFalse([n for n in names if n.startswith(".")], names)  # no copy half written
                claimed = [n for n in names if "(drehen um" in n]
                self.assertLessEqual(len(claimed), 2)
                for name in claimed:  # whole, under its annotated name, without a copy
                    plain = name[:name.index(" (drehen um")] + ".bmp"
                    self.assertNotIn(plain, names)
                    self.assertNotIn(copy_of(plain), names)
                    self.assertEqual(read(os.path.join(self.pages, name)), originals[plain])
                self.assertLess(len([n for n in names if "(gedreht)" in n]), 120)

                result = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                after = folder_state(self.pages)
                self.assertEqual(sorted(after), sorted(list(originals) + [copy_of(n) for n in originals]))
                for name in originals:
                    self.assertEqual(after[name], originals[name])


class DryRun(Batch):
    def test_a_dry_run_changes_nothing(self):
        self.sample("a.bmp", 1.0, 0)
        write_bmp(os.path.join(self.pages, "blank.bmp"), 300, 400)
        write(os.path.join(self.pages, "bad.png"), b"\x89PNG\r\n\x1a\n")
        before = {n: (os.stat(os.path.join(self.pages, n)).st_mtime_ns, b) for n, b in folder_state(self.pages).items()}
        result = self.auto("--dry-run", "--csv", os.path.join(self.dir, "d.csv"), self.pages)
        self.assertEqual(result.returncode, 1, result.stderr)
        after = {n: (os.stat(os.path.join(self.pages, n)).st_mtime_ns, b) for n, b in folder_state(self.pages).items()}
        self.assertEqual(after, before)
        rows = self.rows(os.path.join(self.dir, "d.csv"))
        self.assertEqual({n: r[1] for n, r in rows.items()},
                         {"a.bmp": "straightened", "blank.bmp": "review", "bad.png": "failed"})
        self.assertIn("Probelauf", result.stdout)


class Usage(Batch):
    def test_bad_arguments_are_refused_touching_nothing(self):
        self.sample("a.bmp", 1.0, 0)
        before = folder_state(self.pages)
        report = os.path.join(self.dir, "u.csv")
        cases = [
            [],
            ["--jobs", "0", self.pages],
            ["--jobs", "x", self.pages],
            ["--jobs=99999999999999999999", self.pages],
            ["--jobs"],
            ["--bogus", self.pages],
            ["--dry-run=yes", self.pages],
            ["--csv", report],
            ["--csv", report, os.path.join(self.dir, "missing")],
            ["--csv", os.path.join(self.dir, "no", "such", "folder.csv"), self.pages],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.auto(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(len(result.stderr.strip().split("\n")), 1, result.stderr)
                self.assertTrue(result.stderr.startswith("zeilgrad --auto: "), result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertEqual(folder_state(self.pages), before)
                self.assertFalse(os.path.exists(report))

    def test_a_bad_calibration_is_refused_touching_nothing(self):
        self.sample("a.bmp", 1.0, 0)
        with open(os.path.join(self.bin, "Zeilgrad.ini"), "w") as f:
            f.write("[Calibration]\nTilt=schief\n")
        before = folder_state(self.pages)
        result = self.auto(self.pages)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(len(result.stderr.strip().split("\n")), 1, result.stderr)
        self.assertIn("schief", result.stderr)
        self.assertNotIn("verify", result.stderr)
        self.assertEqual(folder_state(self.pages), before)

    def test_help_and_version(self):
        result = self.auto("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--jobs", "--dry-run", "--csv", "--quiet", "--recursive"):
            self.assertIn(option, result.stdout)
        result = self.auto("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^zeilgrad \d+\.\d+")


class Progress(Batch):
    def on_terminal(self, *args):
        """Standard error on a terminal: what was written to it, and the exit status."""
        master, slave = os.openpty()
        start = subprocess.Popen([self.program, "--auto", *args], env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=slave)
        os.close(slave)
        shown = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                continue
            try:
                part = os.read(master, 65536)
            except OSError:  # the last writer has gone
                break
            if not part:
                break
            shown += part
        os.close(master)
        return start.wait(60), shown.decode(errors="replace")

    def test_a_progress_bar_only_on_a_terminal(self):
        for i in range(6):
            self.sample("p%d.bmp" % i, 0.5 + 0.1 * i, 0, 400, 566)
        status, shown = self.on_terminal("--dry-run", self.pages)
        self.assertEqual(status, 0, shown)
        self.assertIn("\r[", shown)
        self.assertIn("6/6", shown)
        self.assertIn("Bilder/s", shown)
        self.assertIn("noch", shown)
        self.assertTrue(shown.endswith("\r\x1b[K"), repr(shown[-40:]))  # the bar is cleared at the end
        status, shown = self.on_terminal("--dry-run", "--quiet", self.pages)
        self.assertEqual((status, shown), (0, ""))
        result = self.auto("--dry-run", self.pages)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertIn("Probelauf", result.stdout)


class Recursive(Batch):
    def test_subfolders_only_with_recursive(self):
        self.sample("top.bmp", 1.0, 0, 400, 566)
        os.makedirs(os.path.join(self.pages, "sub"))
        subprocess.run([MAKE_SAMPLE, os.path.join(self.pages, "sub", "inner.bmp"), "400", "566", "1", "0"], check=True)
        result = self.auto("--dry-run", "--csv", os.path.join(self.dir, "r.csv"), self.pages)
        self.assertEqual(sorted(self.rows(os.path.join(self.dir, "r.csv"))), ["top.bmp"])
        result = self.auto("--dry-run", "--recursive", "--csv", os.path.join(self.dir, "r.csv"), self.pages)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(self.rows(os.path.join(self.dir, "r.csv"))), ["inner.bmp", "top.bmp"])


if __name__ == "__main__":
    unittest.main()
