#!/usr/bin/env python3
"""Start-up of the real program as processes, without a display: registration under a
temporary home, and the calibration value in the INI file next to a copy of the program."""

import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_copy import ProgramCopyTest, write_bmp  # noqa: E402


class Base(ProgramCopyTest):
    PREFIX = "zeilgrad-start."


class Registration(Base):
    def test_registers_the_verb_and_says_so(self):
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Die Registrierung unter den Endungen .BMP, .PNG, .TIF, .TIFF, .JPG, .JPEG, .PNM, .PBM, .PGM und "
                      ".PPM war erfolgreich.", result.stderr)
        self.assertIn('Zum Drehen f\u00fchren Sie den Befehl "Zeilgrad" im Kontextmen\u00fc aus.', result.stderr)
        entry = os.path.join(self.env["HOME"], ".local/share/applications")
        files = [f for f in os.listdir(entry) if f.endswith(".desktop")]
        self.assertEqual(len(files), 1, files)
        text = open(os.path.join(entry, files[0]), encoding="utf-8").read()
        self.assertIn("Name=Zeilgrad", text)
        self.assertIn('"%s"' % self.program, text)
        self.assertIn("image/bmp", text)
        if shutil.which("desktop-file-validate"):
            check = subprocess.run(["desktop-file-validate", os.path.join(entry, files[0])], capture_output=True,
                                   text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        # Registering again leaves one entry.
        self.assertEqual(self.run_program().returncode, 0)
        self.assertEqual(len([f for f in os.listdir(entry) if f.endswith(".desktop")]), 1)

    def test_blank_arguments_count_as_none(self):
        result = self.run_program("   ", "\t")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Registrierung", result.stderr)


class Calibration(Base):
    """The INI file beside the program; the start then fails without a display, after reading it."""

    def start(self, ini_text):
        ini = os.path.join(self.bin, "Zeilgrad.ini")
        if ini_text is not None:
            with open(ini, "w") as f:
                f.write(ini_text)
        picture = os.path.join(self.dir, "p.bmp")
        write_bmp(picture)
        result = self.run_program(picture)
        text = open(ini).read() if os.path.exists(ini) else None
        return result, text

    def test_a_missing_value_is_written_as_zero_keeping_the_rest(self):
        cases = [
            (None, ["[Calibration]\nTilt=0\n"]),
            ("[Calibration]\nTilt=.\n", ["[Calibration]\nTilt=0\n"]),
            ("; scanner of room 12\n[Other]\nKey=1\n", ["; scanner of room 12\n[Other]\nKey=1\n", "[Calibration]\nTilt=0\n"]),
            ("[Calibration]\nOwner=me\n", ["[Calibration]\n", "Owner=me\n", "Tilt=0\n"]),
        ]
        for before, parts in cases:
            with self.subTest(before=before):
                result, after = self.start(before)
                self.assertIsNotNone(after)
                for part in parts:
                    self.assertIn(part, after)
                os.remove(os.path.join(self.bin, "Zeilgrad.ini"))

    def test_present_values_are_kept(self):
        for value in ["-0.35", "0,5", "45", "-45", "+1.5e0", "0"]:
            with self.subTest(value=value):
                before = "[Calibration]\nTilt=%s\n" % value
                result, after = self.start(before)
                self.assertEqual(after, before)
                self.assertNotIn("Zeilgrad.ini", result.stderr)

    def test_a_value_that_is_no_angle_ends_in_the_report_naming_the_ini_and_the_value(self):
        # Before: NaN and inf rendered grey copies, letters and the rest were taken as 0.
        for value in ["NaN", "inf", "-inf", "abc", "45.01", "-46", "1e400", "0.35abc", "0,3,5", "0x10", "1 2",
                      "9" * 80]:
            with self.subTest(value=value):
                before = "[Calibration]\nTilt=%s\n" % value
                result, after = self.start(before)
                self.assertEqual(result.returncode, 255, result.stderr)
                self.assertRegex(result.stderr, r"verify\(\) failed in startup\.cpp line \d+")
                self.assertIn('S = "%s: [Calibration] Tilt=%s' % (os.path.join(self.bin, "Zeilgrad.ini"), value[:40]),
                              result.stderr)
                self.assertEqual(after, before)

    def test_a_byte_order_mark_is_skipped_and_kept(self):
        # Before: the file was not read, and a second [Calibration] section was appended to it.
        for before, after_expected in [
            ("\ufeff[Calibration]\nTilt=0,5\n", "\ufeff[Calibration]\nTilt=0,5\n"),
            ("\ufeff[Calibration]\nTilt=.\n", "\ufeff[Calibration]\nTilt=0\n"),
            ("\ufeff[Calibration]\r\nTilt=abc\r\n", "\ufeff[Calibration]\r\nTilt=abc\r\n"),
        ]:
            with self.subTest(before=before):
                ini = os.path.join(self.bin, "Zeilgrad.ini")
                with open(ini, "w", encoding="utf-8", newline="") as f:
                    f.write(before)
                picture = os.path.join(self.dir, "p.bmp")
                write_bmp(picture)
                result = self.run_program(picture)
                with open(ini, encoding="utf-8", newline="") as f:
                    self.assertEqual(f.read(), after_expected)
                self.assertEqual("Tilt=abc" in before, "Zeilgrad.ini" in result.stderr, result.stderr)

    def test_an_empty_value_ends_in_the_failure_report(self):
        result, after = self.start("[Calibration]\nTilt=\n")
        self.assertEqual(result.returncode, 255)
        self.assertRegex(result.stderr, r"verify\(\) failed in startup\.cpp line \d+")
        self.assertIn('S = "%s"' % os.path.join(self.bin, "Zeilgrad.ini"), result.stderr)
        self.assertEqual(after, "[Calibration]\nTilt=\n")

    def test_a_long_program_folder_is_never_cut_short(self):
        # Before: the folder's path was cut at 279 bytes, and "Zeilgrad.ini" went into whatever
        # file had that shorter name.
        deep = os.path.join(self.dir, "a" * 100, "b" * 100, "c" * 100)
        os.makedirs(deep)
        program = os.path.join(deep, "zeilgrad")
        shutil.copy2(self.program, program)
        stranger = (deep + "/")[:279]
        self.assertFalse(os.path.exists(stranger))
        with open(stranger, "w") as f:
            f.write("someone else's file\n")
        picture = os.path.join(self.dir, "p.bmp")
        write_bmp(picture)
        subprocess.run([program, picture], env=self.env, capture_output=True, timeout=60)
        with open(stranger) as f:
            self.assertEqual(f.read(), "someone else's file\n")
        with open(os.path.join(deep, "Zeilgrad.ini")) as f:
            self.assertEqual(f.read(), "[Calibration]\nTilt=0\n")

    def test_a_program_folder_too_long_for_the_ini_path_ends_in_the_report(self):
        # A folder of 4085 bytes: the program's own path fits, the INI file's does not.
        components = []
        length = len(self.dir)
        while length < 4085 - 1:
            part = "f" * min(200, 4085 - length - 1)
            components.append(part)
            length += 1 + len(part)
        fd = os.open(self.dir, os.O_RDONLY)
        for part in components:
            os.mkdir(part, dir_fd=fd)
            inner = os.open(part, os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = inner
        with open(self.program, "rb") as source, open(os.open("zeilgrad", os.O_WRONLY | os.O_CREAT, 0o755, dir_fd=fd),
                                                      "wb") as copy:
            copy.write(source.read())
        os.close(fd)
        picture = os.path.join(self.dir, "p.bmp")
        write_bmp(picture)

        def enter():
            os.chdir(self.dir)
            for part in components:
                os.chdir(part)
        result = subprocess.run(["./zeilgrad", picture], env=self.env, capture_output=True, timeout=60, text=True,
                                errors="replace", preexec_fn=enter)
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertIn("GetLastError() = 36: File name too long", result.stderr)
        self.assertIn('S = "Zeilgrad.ini"', result.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["bin", "home", "run", "p.bmp", components[0]]))


class IniPlace(Base):
    """Zeilgrad.ini next to the program where it is or can be made; else the user's own copy."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.picture = os.path.join(self.dir, "p.bmp")
        write_bmp(self.picture)
        # As root every folder may be written: the program then runs as another user.
        self.user = 65534 if os.geteuid() == 0 else None
        if self.user is not None:
            for folder in (self.env["HOME"], self.env["XDG_RUNTIME_DIR"]):
                os.chown(folder, self.user, self.user)

    def start(self):
        def as_user():
            if self.user is not None:
                os.setgid(self.user)
                os.setuid(self.user)
        return subprocess.run([self.program, self.picture], env=self.env, capture_output=True, timeout=60, text=True,
                              errors="replace", preexec_fn=as_user)

    def closed_folder(self, ini_text=None):
        if ini_text is not None:
            with open(os.path.join(self.bin, "Zeilgrad.ini"), "w") as f:
                f.write(ini_text)
        os.chmod(self.bin, 0o555)

    def tearDown(self):
        os.chmod(self.bin, 0o755)  # so that the folder can be removed by any user
        super().tearDown()

    def test_a_folder_that_cannot_be_written_gives_the_users_own_file(self):
        for config in (None, os.path.join(self.dir, "config")):
            with self.subTest(config=config):
                self.closed_folder()
                if config is None:
                    self.env.pop("XDG_CONFIG_HOME", None)
                    expected = os.path.join(self.env["HOME"], ".config", "zeilgrad", "Zeilgrad.ini")
                else:
                    self.env["XDG_CONFIG_HOME"] = config
                    os.makedirs(config)
                    if self.user is not None:
                        os.chown(config, self.user, self.user)
                    expected = os.path.join(config, "zeilgrad", "Zeilgrad.ini")
                result = self.start()
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotIn("verify()", result.stderr)
                with open(expected) as f:
                    self.assertEqual(f.read(), "[Calibration]\nTilt=0\n")
                self.assertFalse(os.path.exists(os.path.join(self.bin, "Zeilgrad.ini")))
                # A value the user put there is read and kept.
                with open(expected, "w") as f:
                    f.write("[Calibration]\nTilt=-0.35\n")
                self.assertNotIn("verify()", self.start().stderr)
                with open(expected) as f:
                    self.assertEqual(f.read(), "[Calibration]\nTilt=-0.35\n")

    def test_a_file_next_to_the_program_is_used_even_where_the_folder_is_closed(self):
        self.closed_folder("[Calibration]\nTilt=0.25\n")
        result = self.start()
        self.assertNotIn("verify()", result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.env["HOME"], ".config", "zeilgrad")))
        with open(os.path.join(self.bin, "Zeilgrad.ini")) as f:
            self.assertEqual(f.read(), "[Calibration]\nTilt=0.25\n")

    def test_a_file_next_to_the_program_that_lacks_the_value_is_reported(self):
        self.closed_folder("[Other]\nKey=1\n")
        result = self.start()
        self.assertEqual(result.returncode, 255, result.stderr)
        self.assertIn('S = "%s"' % os.path.join(self.bin, "Zeilgrad.ini"), result.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.env["HOME"], ".config", "zeilgrad")))


class NoDisplay(Base):
    """A start that can open no display says why, in German, and ends with status 1."""

    def test_names_the_variables_it_looked_at(self):
        picture = os.path.join(self.dir, "p.bmp")
        write_bmp(picture)
        cases = [
            ({}, ["DISPLAY ist nicht gesetzt", "WAYLAND_DISPLAY ist nicht gesetzt"]),
            # Named, but nothing answers there.
            ({"DISPLAY": ":97", "WAYLAND_DISPLAY": "zeilgrad-none"}, ["DISPLAY=:97", "WAYLAND_DISPLAY=zeilgrad-none"]),
            ({"DISPLAY": ":97", "SDL_VIDEODRIVER": "wayland"}, ["DISPLAY=:97", "SDL_VIDEODRIVER=wayland"]),
        ]
        for extra, lines in cases:
            with self.subTest(extra=extra):
                self.env.pop("SDL_VIDEODRIVER", None)
                self.env.update(extra)
                result = self.run_program(picture)
                for name in extra:
                    del self.env[name]
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("Zeilgrad braucht eine grafische Arbeitsfl\u00e4che", result.stderr)
                for line in lines:
                    self.assertIn(line, result.stderr)
                self.assertNotIn("verify()", result.stderr)
                self.assertTrue(os.path.exists(picture))

    def test_a_missing_or_broken_sdl_library_is_named(self):
        # SDL is loaded when the display is first needed: a library of its name that is no
        # library, or one without SDL's functions, comes first on the library path here.
        picture = os.path.join(self.dir, "p.bmp")
        write_bmp(picture)
        libraries = os.path.join(self.dir, "lib")
        os.makedirs(libraries)
        fake = os.path.join(libraries, "libSDL2-2.0.so.0")
        zlib = next((p for p in ("/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1",
                                 "/lib/libz.so.1", "/usr/lib/libz.so.1") if os.path.exists(p)), None)
        cases = [(b"not a library", "Zeilgrad kann die Bibliothek libSDL2-2.0.so.0 nicht laden: ")]
        if zlib is not None:
            cases.append((open(zlib, "rb").read(), "Zeilgrad: der Bibliothek libSDL2-2.0.so.0 fehlt die Funktion SDL_"))
        self.env["LD_LIBRARY_PATH"] = libraries
        self.env["DISPLAY"] = ":97"
        for content, message in cases:
            with self.subTest(message=message):
                with open(fake, "wb") as f:
                    f.write(content)
                result = self.run_program(picture)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(message, result.stderr)
                self.assertIn("Zeilgrad braucht eine grafische Arbeitsfl\u00e4che", result.stderr)
                self.assertNotIn("verify()", result.stderr)
                self.assertTrue(os.path.exists(picture))

    def test_a_render_only_start_that_ends_within_a_moment_opens_no_display(self):
        # Its window would be shown only once the work had lasted a moment: a small picture is
        # rendered before that, so the display named (where nothing answers) is never opened.
        name = "p (drehen um 1.2500\u00b0 und kippen um -0.5000\u00b0).bmp"
        write_bmp(os.path.join(self.dir, name))
        self.env["DISPLAY"] = ":97"
        result = self.run_program(os.path.join(self.dir, name))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("grafische Arbeitsfl\u00e4che", result.stderr)
        self.assertEqual(result.stdout, "Fertig: 1 Bild gedreht, 0 \u00fcbersprungen, 0 fehlgeschlagen.\n")
        self.assertTrue(os.path.exists(os.path.join(self.dir, "p.bmp")))
        self.assertTrue(os.path.exists(os.path.join(self.dir, "p (gedreht).bmp")))
        # Where no display is named at all, it fails at once, as every start does.
        write_bmp(os.path.join(self.dir, name))
        del self.env["DISPLAY"]
        result = self.run_program(os.path.join(self.dir, name))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("DISPLAY ist nicht gesetzt", result.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.dir, name)))
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["bin", "home", "run", "p.bmp", "p (gedreht).bmp", name]))

    def test_registration_needs_none(self):
        result = self.run_program()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Registrierung", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
