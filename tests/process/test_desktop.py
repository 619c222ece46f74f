#!/usr/bin/env python3
"""Zeilgrad as a desktop program, checked with the freedesktop tools in private XDG folders:
registration offers it for every format it reads and keeps the program a double-click opened
before; the README's undo leaves nothing that names its entry; make install and make
uninstall put the program, entry, icons and manual page under DESTDIR/PREFIX and take them away."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build/zeilgrad"
SOURCE = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
FORMATS = ["image/bmp", "image/png", "image/tiff", "image/jpeg", "image/x-portable-anymap",
           "image/x-portable-bitmap", "image/x-portable-graymap", "image/x-portable-pixmap"]
ENTRY = "zeilgrad-zeilgrad.desktop"

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from folder_tree import tree  # noqa: E402


def have(*tools):
    return all(shutil.which(t) for t in tools)


class Folders(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zeilgrad-desktop.")
        self.addCleanup(shutil.rmtree, self.dir, True)
        home = os.path.join(self.dir, "home")
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith("XDG_") and k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update({
            "HOME": home,
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_DIRS": os.path.join(self.dir, "system"),
            "XDG_CONFIG_DIRS": os.path.join(self.dir, "etc"),
            "XDG_RUNTIME_DIR": os.path.join(self.dir, "run"),
        })
        for folder in (home, os.path.join(self.dir, "system", "applications"), os.path.join(self.dir, "etc")):
            os.makedirs(folder)
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.program = os.path.join(self.bin, "zeilgrad")
        shutil.copy2(PROGRAM, self.program)

    def run_tool(self, *command):
        return subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=60)

    def system_program(self, name, types):
        with open(os.path.join(self.dir, "system", "applications", name), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=%s\nExec=true %%f\nMimeType=%s\n" % (name, ";".join(types) + ";"))
        self.run_tool("update-desktop-database", os.path.join(self.dir, "system", "applications"))

    def default(self, mime_type):
        """The default program of a type as xdg-mime and gio tell it ("" for none)."""
        xdg = self.run_tool("xdg-mime", "query", "default", mime_type).stdout.strip()
        text = self.run_tool("gio", "mime", mime_type).stdout
        match = re.search(r"Default application for .*: (\S+)", text)
        return xdg, match.group(1) if match else ""

    def offered(self, mime_type):
        """The programs gio lists for a type (its "Open with")."""
        text = self.run_tool("gio", "mime", mime_type).stdout
        return re.findall(r"^\t(\S+\.desktop)$", text, re.M)


@unittest.skipUnless(have("xdg-mime", "gio", "update-desktop-database"),
                     "needs xdg-mime, gio and update-desktop-database (scripts/install-deps --test)")
class Registration(Folders):
    def register(self):
        result = self.run_tool(self.program)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Registrierung", result.stderr)

    def test_offered_for_every_format_and_the_double_click_unchanged(self):
        self.system_program("viewer.desktop", ["image/bmp", "image/png"])
        before = {t: self.default(t) for t in FORMATS}
        self.assertEqual(before["image/bmp"], ("viewer.desktop", "viewer.desktop"))
        self.register()
        for t in FORMATS:
            with self.subTest(type=t):
                self.assertIn(ENTRY, self.offered(t))
                self.assertEqual(self.default(t)[1], before[t][1] or ENTRY)
        for t in ("image/bmp", "image/png"):
            self.assertEqual(self.default(t), ("viewer.desktop", "viewer.desktop"))

        entry = os.path.join(self.env["XDG_DATA_HOME"], "applications", ENTRY)
        with open(entry, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("NoDisplay", text)
        self.assertIn("\nCategories=Graphics;Scanning;\n", text)
        self.assertRegex(text, r"\nIcon=\S+\n")
        self.assertIn('\nExec="%s" %%F\n' % self.program, text)
        if have("desktop-file-validate"):
            check = self.run_tool("desktop-file-validate", entry)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

        # Registering again changes nothing.
        snapshot = self.tree()
        self.register()
        self.assertEqual(self.tree(), snapshot)

        # The README's undo.
        self.run_tool("rm", "-r", os.path.join(self.env["XDG_DATA_HOME"], "zeilgrad"), entry)
        self.run_tool("update-desktop-database", os.path.join(self.env["XDG_DATA_HOME"], "applications"))
        for root, _, files in os.walk(self.env["HOME"]):
            for name in files:
                with open(os.path.join(root, name), errors="replace") as f:
                    self.assertNotIn(ENTRY, f.read(), os.path.join(root, name))
        for t in FORMATS:
            self.assertEqual(self.default(t), before[t], t)

    def test_a_default_the_user_chose_is_left_alone(self):
        self.system_program("viewer.desktop", ["image/bmp"])
        self.system_program("painter.desktop", ["image/bmp"])
        os.makedirs(self.env["XDG_CONFIG_HOME"])
        chosen = "[Default Applications]\nimage/bmp=painter.desktop;\n"
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write(chosen)
        self.register()
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list")) as f:
            self.assertEqual(f.read(), chosen)
        self.assertEqual(self.default("image/bmp"), ("painter.desktop", "painter.desktop"))

    def tree(self):
        out = {}
        for root, _, files in os.walk(self.env["HOME"]):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    out[os.path.join(root, name)] = f.read()
        return out


class Install(Folders):
    """make install and make uninstall, staged under DESTDIR as a packager would."""

    def test_install_and_uninstall_under_destdir(self):
        build = os.path.dirname(PROGRAM)
        stage = os.path.join(self.dir, "stage")
        env = dict(os.environ, DESTDIR=stage)
        result = subprocess.run(["cmake", "--install", build, "--prefix", "/usr/local"], env=env, capture_output=True,
                                text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        root = os.path.join(stage, "usr", "local")
        installed = sorted(os.path.relpath(os.path.join(r, f), root) for r, _, fs in os.walk(root) for f in fs)
        expected = ["bin/zeilgrad", "share/applications/zeilgrad.desktop", "share/doc/zeilgrad/changelog.gz",
                    "share/doc/zeilgrad/copyright", "share/icons/hicolor/scalable/apps/zeilgrad.svg",
                    "share/man/man1/zeilgrad.1.gz"]
        expected += ["share/icons/hicolor/%dx%d/apps/zeilgrad.png" % (s, s) for s in (16, 22, 24, 32, 48, 64, 128, 256)]
        self.assertEqual(installed, sorted(expected))
        for size in (16, 48, 256):
            png = os.path.join(root, "share/icons/hicolor/%dx%d/apps/zeilgrad.png" % (size, size))
            with open(png, "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
            self.assertEqual((int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")), (size, size))
        with open(os.path.join(root, "share/applications/zeilgrad.desktop")) as f:
            text = f.read()
        types = re.search(r"^MimeType=(.*)$", text, re.M).group(1).split(";")
        for t in FORMATS:
            self.assertIn(t, types)
        self.assertIn("\nExec=zeilgrad %F\n", text)
        if have("desktop-file-validate"):
            check = subprocess.run(["desktop-file-validate", os.path.join(root, "share/applications/zeilgrad.desktop")],
                                   capture_output=True, text=True, timeout=60)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        if have("man"):
            page = subprocess.run(["man", "-l", os.path.join(root, "share/man/man1/zeilgrad.1.gz")], capture_output=True,
                                  text=True, timeout=60, env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
            self.assertIn("zeilgrad - straighten scanned pictures", page.stdout)

        # A folder of the packager's own stays; everything installed goes.
        os.makedirs(os.path.join(root, "share", "applications", "keep"))
        result = subprocess.run([os.path.join(SOURCE, "scripts", "uninstall"), stage, "/usr/local"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        left = sorted(os.path.relpath(os.path.join(r, f), root) for r, _, fs in os.walk(root) for f in fs)
        self.assertEqual(left, [])
        self.assertTrue(os.path.isdir(os.path.join(root, "share", "applications", "keep")))
        self.assertFalse(os.path.exists(os.path.join(root, "share", "doc", "zeilgrad")))

    def test_the_desktop_entry_starts_the_program_by_its_path_outside_the_path(self):
        build = os.path.dirname(PROGRAM)
        # (prefix, the Exec line): by name where the prefix's bin is on every session's PATH.
        cases = [("/usr", 'Exec=zeilgrad %F'), ("/usr/local", 'Exec=zeilgrad %F'),
                 ("/opt/zeilgrad", 'Exec="/opt/zeilgrad/bin/zeilgrad" %F'),
                 ('/opt/a b$"%', 'Exec="/opt/a b\\\\$\\\\"%%/bin/zeilgrad" %F')]
        for prefix, exec_line in cases:
            with self.subTest(prefix=prefix):
                stage = tempfile.mkdtemp(dir=self.dir)
                result = subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                                        env=dict(os.environ, DESTDIR=stage), capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                entry = os.path.join(stage + prefix, "share/applications/zeilgrad.desktop")
                with open(entry) as f:
                    lines = f.read().splitlines()
                self.assertIn(exec_line, lines)
                if have("desktop-file-validate"):
                    check = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True, timeout=60)
                    self.assertEqual(check.returncode, 0, check.stdout + check.stderr)


class InstallAndUninstall(Folders):
    """make install and make uninstall for real under a temporary prefix: afterwards the tree is
    as it was, caches and folders the installation made gone, those of others kept."""

    def other_package(self, prefix):
        applications = os.path.join(prefix, "share", "applications")
        os.makedirs(applications)
        with open(os.path.join(applications, "viewer.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer %F\nMimeType=image/png;\n")
        subprocess.run(["update-desktop-database", applications], check=True, timeout=60)

    def test_the_tree_is_as_it_was(self):
        build = os.path.dirname(PROGRAM)
        # (what is there before, the prefix below self.dir/top, what may be prepared there)
        cases = [
            ("nothing: the prefix and its parent are made", "new/prefix", None),
            ("an empty prefix", "prefix", lambda p: os.makedirs(p)),
            ("another package's entry and cache", "prefix", self.other_package),
            ("an empty folder of the user's", "prefix", lambda p: os.makedirs(os.path.join(p, "share", "man", "man1"))),
        ]
        for what, below, prepare in cases:
            with self.subTest(what):
                top = tempfile.mkdtemp(dir=self.dir)
                prefix = os.path.join(top, below)
                if prepare is not None:
                    prepare(prefix)
                before = tree(top)
                result = subprocess.run([os.path.join(SOURCE, "scripts", "install"), build, "", prefix],
                                        capture_output=True, text=True, timeout=120, env=self.env)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertTrue(os.path.isfile(os.path.join(prefix, "bin", "zeilgrad")))
                if have("update-desktop-database"):
                    with open(os.path.join(prefix, "share", "applications", "mimeinfo.cache")) as f:
                        self.assertIn("zeilgrad.desktop", f.read())
                result = subprocess.run([os.path.join(SOURCE, "scripts", "uninstall"), "", prefix],
                                        capture_output=True, text=True, timeout=120, env=self.env)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(tree(top), before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
