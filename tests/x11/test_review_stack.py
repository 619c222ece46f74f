#!/usr/bin/env python3
"""The review of a stack in the real program under a private Xvfb, driven with xdotool: the
state below the read-out after V, after a key and with R; damaged files in the middle, as the
look-ahead and first, while the others are straightened; closing during the render with the
line it prints, and the command it names finishing the work; the typed angles with a comma and
with nonsense; the lines of a start that hands its names over, and of one whose window does not
answer."""

import os
import signal
import subprocess
import sys
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
HELPER = os.path.join(os.path.dirname(PROGRAM), "tests", "helper_proposal_page")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xserver import WindowTest, wait_for, window_title  # noqa: E402
from test_workflow import read, write_bmp  # noqa: E402

DONE = "Fertig: %d %s gedreht, %d \u00fcbersprungen, 0 fehlgeschlagen%s.\n"


def done(straightened, skipped, unreadable=0):
    return DONE % (straightened, "Bild" if straightened == 1 else "Bilder", skipped,
                   ", %d nicht lesbar" % unreadable if unreadable else "")


class ReviewStack(WindowTest):
    program_source = PROGRAM

    def open(self, *paths, stdout=subprocess.PIPE):
        self.run_ = self.start(*paths, stdout=stdout)
        self.window = self.window_of(self.run_)
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == paths[0]),
                        window_title(self.server, self.window))

    def titled(self, path):
        self.assertTrue(wait_for(lambda: window_title(self.server, self.window) == path),
                        "%r, not %r" % (window_title(self.server, self.window), path))

    def finish(self, *keys, status=0):
        self.keys(*keys)
        out, err = self.run_.communicate(timeout=60)
        self.assertEqual(self.run_.returncode, status, err)
        return out.decode()

    def picture(self, name, seed=0, size=(200, 150)):
        path = os.path.join(self.dir, name)
        write_bmp(path, size[0], size[1], seed=seed)
        return path

    def names(self):
        return sorted(n for n in os.listdir(self.dir) if n.endswith(".bmp"))

    # ------------------------------------------------------------ the state below the read-out

    def test_the_state_below_the_read_out_after_v_after_a_key_and_with_r(self):
        self.assertTrue(os.access(HELPER, os.X_OK), "helper not built: " + HELPER)
        page = os.path.join(self.dir, "seite.bmp")
        subprocess.run([HELPER, "write", page, "table", "1.5", "1.5"], check=True, capture_output=True, timeout=120)
        other = self.picture("leer.bmp")
        self.open(page, other)
        width = self.settled("state-opened")[0]
        strip = (1080 - 0) // 8  # the corner square's side on this screen without a window manager
        self.assertGreater(width, strip)

        def state_rows(shot):
            """The corner square below the read-out's five lines: where the state stands."""
            w, _, pixels = shot
            return b"".join(pixels[3 * (y * w):3 * (y * w + strip)] for y in range(strip * 5 // 8, strip))

        opened = self.settled()
        self.keys("v")
        at_proposal = self.becomes(lambda s: s != opened, "V sets the angles and the state says so")
        at_proposal = self.settled("state-after-v")
        self.assertNotEqual(state_rows(at_proposal), state_rows(opened), "the state says the proposal was taken")
        self.keys("s")
        after_key = self.becomes(lambda s: s != at_proposal, "a key changes the angles")
        after_key = self.settled("state-after-s")
        self.assertEqual(state_rows(after_key), state_rows(opened), "after a key the angles are no longer the proposal's")
        self.keys("a")
        self.becomes(lambda s: s == at_proposal, "back at the proposal's angles, the state says so again")
        self.keys("r")
        with_r = self.becomes(lambda s: state_rows(s) != state_rows(at_proposal), "R shows in the state")
        self.settled("state-with-r")
        self.keys("r")
        self.becomes(lambda s: s == at_proposal, "R again: as before")
        self.assertNotEqual(with_r, at_proposal)
        self.assertEqual(self.finish("Escape", "Escape"), done(0, 2))

    # ------------------------------------------------------------ damaged files

    def test_damaged_files_in_the_middle_and_as_the_look_ahead_stop_nothing(self):
        a = self.picture("a.bmp", 1)
        cut = self.picture("b kaputt.bmp", 2)
        with open(cut, "r+b") as f:
            f.truncate(54 + 600 * 40)
        c = self.picture("c.bmp", 3)
        text = os.path.join(self.dir, "d notiz.bmp")
        with open(text, "w") as f:
            f.write("kein Bild, nur Text\n")
        e = self.picture("e.bmp", 4)
        damaged = {path: read(path) for path in (cut, text)}
        self.open(a, cut, c, text, e)
        first = self.settled("stack-a")
        self.keys("s", "Return")
        self.titled(cut)
        sentence = self.becomes(lambda s: s != first, "the sentence in the picture's place")
        sentence = self.settled("stack-damaged")
        # Black text on white: the place of the picture is a white window with a few lines.
        pixels = sentence[2]
        white = sum(1 for i in range(0, len(pixels), 3) if pixels[i:i + 3] == b"\xff\xff\xff")
        self.assertGreater(white, 0.8 * len(pixels) / 3)
        self.assertLess(white, len(pixels) / 3)
        self.keys("Escape")
        self.titled(c)
        self.keys("s", "Return")
        self.titled(text)
        self.keys("space")
        self.titled(e)
        # 2: files were passed over, not straightened.
        self.assertEqual(self.finish("s", "Return", status=2), done(3, 0, 2))
        self.assertEqual(self.names(), ["a (gedreht).bmp", "a.bmp", "b kaputt.bmp", "c (gedreht).bmp", "c.bmp",
                                        "d notiz.bmp", "e (gedreht).bmp", "e.bmp"])
        for path, before in damaged.items():
            self.assertEqual(read(path), before, path)

    def test_a_damaged_first_file_and_backspace_past_it(self):
        text = os.path.join(self.dir, "a notiz.bmp")
        with open(text, "w") as f:
            f.write("kein Bild\n")
        b = self.picture("b.bmp", 1)
        self.open(text, b)
        self.settled("first-damaged")
        self.keys("Return")
        self.titled(b)
        self.keys("BackSpace")
        self.titled(text)
        self.keys("Escape")
        self.titled(b)
        self.assertEqual(self.finish("s", "Return", status=2), done(1, 0, 1))
        self.assertEqual(self.names(), ["a notiz.bmp", "b (gedreht).bmp", "b.bmp"])

    # ------------------------------------------------------------ closing during the render

    def test_closing_during_the_render_prints_what_is_left_and_its_command_finishes_it(self):
        paths = [self.picture("p%d.bmp" % i, i, size=(1500, 1200)) for i in range(3)]
        self.open(*paths)
        for path in paths:
            self.titled(path)
            if path == paths[-1]:
                # Stopped before the last Enter, so that the close meets the render phase at its
                # first row, whatever the machine's speed: the key and the signal wait together.
                self.run_.send_signal(signal.SIGSTOP)
            self.keys("s", "Return")
        self.run_.send_signal(signal.SIGINT)
        self.run_.send_signal(signal.SIGCONT)
        out, err = self.run_.communicate(timeout=60)
        lines = out.decode().splitlines()
        self.assertEqual(len(lines), 2, out)
        left = [n for n in os.listdir(self.dir) if " (drehen um " in n]
        self.assertGreaterEqual(len(left), 2)
        self.assertEqual(lines[0], "Geschlossen: %s. %d Bilder sind noch nicht geschrieben; ihre Dateien tragen die "
                         "Winkel im Namen. Fertigstellen mit:" % (done(3 - len(left), 0)[len("Fertig: "):-2], len(left)))
        self.assertEqual(lines[1], "  zeilgrad '%s/'*' (drehen um '*" % self.dir)
        # The command, as a person pastes it into a shell (the program named by its path here).
        command = lines[1].strip().replace("zeilgrad", self.program, 1)
        finished = subprocess.run(["bash", "-c", command], env=self.env, capture_output=True, timeout=120)
        self.assertEqual(finished.returncode, 0, finished.stderr)
        self.assertEqual(finished.stdout.decode(), done(len(left), 0))
        self.assertEqual(self.names(), ["p0 (gedreht).bmp", "p0.bmp", "p1 (gedreht).bmp", "p1.bmp",
                                        "p2 (gedreht).bmp", "p2.bmp"])

    # ------------------------------------------------------------ typed angles

    def test_typed_angles_with_a_comma_and_with_nonsense(self):
        a = self.picture("a.bmp", 1)
        b = self.picture("b.bmp", 2)
        c = self.picture("c.bmp", 3)
        self.open(a, b, c)
        opened = self.settled()
        self.keys("w")
        self.becomes(lambda s: s != opened, "W opens the entry")
        self.keys("1", "comma", "5", "Tab", "minus", "0", "comma", "2", "5")
        self.settled("entry-typed")
        self.keys("Return")
        taken = self.becomes(lambda s: s != opened, "the entry closes with the angles")
        self.settled("entry-taken")
        self.keys("Return")
        self.titled(b)
        self.assertIn("a (drehen um 1.5000\u00b0 und kippen um -0.2500\u00b0).bmp", os.listdir(self.dir))

        before = self.settled()
        self.keys("w", "x", "Return")
        refused = self.becomes(lambda s: s != before, "the entry refuses the text")
        refused = self.settled("entry-refused")
        self.keys("Escape")
        self.becomes(lambda s: s == before, "Esc closes the entry; the angles are as they were")
        self.keys("Return")
        self.titled(c)
        self.assertIn("b (drehen um 0.0000\u00b0 und kippen um 0.0000\u00b0).bmp", os.listdir(self.dir))
        self.assertNotEqual(refused, taken)
        self.assertEqual(self.finish("Escape"), done(2, 1))

    # ------------------------------------------------------------ handing names over

    def test_a_second_start_says_what_it_handed_over_and_a_typo_stops_nothing(self):
        a = self.picture("a.bmp", 1)
        b = self.picture("b.bmp", 2)
        self.open(a)
        typo = os.path.join(self.dir, "tpyo.bmp")
        long_name = os.path.join(self.dir, "n" * 65536 + ".bmp")
        second = subprocess.run([self.program, b, typo, long_name], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(second.returncode, 1, second.stderr)
        pid = self.run_.pid
        self.assertEqual(second.stdout.decode(),
                         "2 Dateien an das laufende Zeilgrad \u00fcbergeben (Fenster von Prozess %d).\n" % pid)
        errors = second.stderr.decode().splitlines()
        self.assertEqual(len(errors), 2, errors)
        self.assertEqual(errors[0], "Die Datei \u201e%s\u201c gibt es nicht. Das Zeilgrad-Fenster zeigt das an ihrer "
                                    "Stelle und macht mit den anderen weiter." % typo)
        self.assertTrue(errors[1].startswith("Der Name \u201e%s/nnnn" % self.dir), errors[1][:300])
        self.assertTrue(errors[1].endswith("n\u2026\u201c ist zu lang. Er wurde nicht \u00fcbergeben."), errors[1][-300:])
        # A folder: its pictures, counted by the start that hands it over.
        folder = os.path.join(self.dir, "stapel")
        os.makedirs(os.path.join(folder, "unter"))
        for name in ("y.bmp", "x.png", "notiz.txt", os.path.join("unter", "z.bmp")):
            write_bmp(os.path.join(folder, name), 20, 10)
        third = subprocess.run([self.program, folder], env=self.env, capture_output=True, timeout=60)
        self.assertEqual(third.returncode, 0, third.stderr)
        self.assertEqual(third.stdout.decode(),
                         "1 Ordner mit 2 Bildern an das laufende Zeilgrad \u00fcbergeben (Fenster von Prozess %d).\n" % pid)
        self.keys("Escape")
        self.titled(b)
        self.keys("Escape")
        self.titled(typo)
        self.settled("handed-typo")
        self.keys("Escape")
        # In name order; x.png holds a BMP, which is read by what it holds.
        self.titled(os.path.join(folder, "x.png"))
        self.keys("Escape")
        self.titled(os.path.join(folder, "y.bmp"))
        self.assertEqual(self.finish("Escape", status=2), done(0, 4, 1))

    def test_a_window_that_does_not_answer_is_reported_within_a_few_seconds(self):
        a = self.picture("a.bmp", 1)
        b = self.picture("b.bmp", 2)
        self.open(a)
        self.run_.send_signal(signal.SIGSTOP)
        try:
            second = subprocess.run([self.program, b], env=self.env, capture_output=True, timeout=25)
        finally:
            self.run_.send_signal(signal.SIGCONT)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual(second.stdout.decode(), "")
        self.assertEqual(second.stderr.decode(), "Das laufende Zeilgrad (Prozess %d) antwortet nicht; 1 von 1 Namen "
                                                 "wurden nicht \u00fcbergeben.\n" % self.run_.pid)
        # The window, going on, does not take the name its sender gave up on.
        self.assertEqual(self.finish("Escape"), done(0, 1))


if __name__ == "__main__":
    unittest.main(verbosity=2)
