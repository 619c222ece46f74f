"""A private Xvfb for one test, and small xdotool helpers. No call waits without a bound."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest


class XServer:
    def __init__(self, width=1920, height=1080):
        read_end, write_end = os.pipe()
        # -noreset: the server otherwise starts afresh each time its last client leaves, and drops a
        # client that connects meanwhile (a start racing xdotool's short-lived searches).
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset", "-screen", "0", "%dx%dx24" % (width, height)],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.time() + 30
        while not number.endswith(b"\n") and time.time() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def parse_ppm(data):
    """Width, height and the RGB bytes of a binary PPM (maxval 255), as import writes it."""
    fields = []
    pos = 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1  # the single blank after maxval
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not an 8-bit binary PPM: %r" % fields)
    width, height = int(fields[1]), int(fields[2])
    return width, height, data[pos:pos + 3 * width * height]


def xdotool(server, *args, timeout=20):
    result = subprocess.run(["xdotool", *args], env=server.env(), capture_output=True, text=True, timeout=timeout)
    return result.stdout.strip()


def wait_for(condition, timeout=30, step=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return None


def find_window(server, class_name="Zeilgrad", timeout=30):
    def search():
        out = xdotool(server, "search", "--class", class_name)
        return out.split()[0] if out else None
    return wait_for(search, timeout)


def window_title(server, window):
    return xdotool(server, "getwindowname", window)


def process_tree(pid):
    """pid and every process below it, each with its command, state and the kernel call it waits in."""
    tree = []
    pending = [pid]
    while pending:
        current = pending.pop(0)
        fields = []
        for name in ("comm", "wchan", "syscall"):
            try:
                with open("/proc/%d/%s" % (current, name)) as f:
                    fields.append(f.read().strip())
            except OSError:
                fields.append("?")
        try:
            with open("/proc/%d/stat" % current) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            state = "gone"
        tree.append((current, "%d %s %s in %s, call %s" % (current, fields[0], state, fields[1], fields[2].split(" ")[0])))
        try:
            tasks = os.listdir("/proc/%d/task" % current)
        except OSError:
            tasks = []
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (current, task)) as f:
                    pending.extend(int(child) for child in f.read().split())
            except OSError:
                continue
    return tree


class ProgramTest(unittest.TestCase):
    """A private X server, a scratch folder with the per-user folders, and a copy of the program
    in a folder of its own (its INI file beside it). Started processes are ended afterwards."""

    program_source = "build/zeilgrad"  # set by each test module from its argument
    folder_prefix = "zeilgrad-x11."

    def setUp(self):
        self.server = XServer()
        self.addCleanup(self.server.close)  # also when the rest of the set-up fails
        self.dir = tempfile.mkdtemp(prefix=self.folder_prefix)
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = self.server.env()
        # The per-user folders are the defaults under the scratch HOME: a start reads no settings
        # of the user who runs the tests, and registers nothing among theirs.
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            self.env.pop(name, None)
        self.env["XDG_RUNTIME_DIR"] = os.path.join(self.dir, "run")
        self.env["HOME"] = os.path.join(self.dir, "home")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        os.makedirs(self.env["HOME"])
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.program = os.path.join(self.bin, "zeilgrad")
        shutil.copy2(self.program_source, self.program)
        self.processes = []
        self.addCleanup(self.end_processes)

    def end_processes(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait(10)
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()

    def window_of(self, p, timeout=30):
        """The program's window once it shows; otherwise fails with what became of p: where it and
        its children wait in the kernel when still running, its exit status and standard error."""
        window = find_window(self.server, timeout=timeout)
        if window is not None:
            return window
        if p.poll() is None:
            # Not reaped, so its number is still its own. A tracer's children outlive it and hold
            # standard error open: the whole tree is ended.
            tree = process_tree(p.pid)
            ended = "was still running (%s)" % "; ".join(state for _, state in tree)
            for pid, _ in reversed(tree):
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        else:
            ended = "had ended with status %s" % p.returncode
        p.wait(10)
        text = ""
        if p.stderr:
            os.set_blocking(p.stderr.fileno(), False)
            text = (p.stderr.read() or b"").decode(errors="replace")
        self.fail("no window within %s s; the program %s; standard error: %r" % (timeout, ended, text[-4000:]))

    def start(self, *files, prefix=(), preexec=None, stderr=subprocess.PIPE, cwd=None, stdout=subprocess.DEVNULL):
        p = subprocess.Popen([*prefix, self.program, *files], env=self.env, stdout=stdout,
                             stderr=stderr, preexec_fn=preexec, cwd=cwd)
        self.processes.append(p)
        return p


# Screenshots to look at: ZG_SCREENSHOTS=folder keeps the named ones there.
SCREENSHOTS = os.environ.get("ZG_SCREENSHOTS")


class WindowTest(ProgramTest):
    """A ProgramTest that judges the program's window (self.window) on screenshots and drives it
    with keys."""

    def shot(self, name=None):
        result = subprocess.run(["import", "-window", self.window, "-depth", "8", "ppm:-"], env=self.server.env(),
                                capture_output=True, timeout=60, check=True)
        if name and SCREENSHOTS:
            with open(os.path.join(SCREENSHOTS, name + ".ppm"), "wb") as f:
                f.write(result.stdout)
        return parse_ppm(result.stdout)

    def settled(self, name=None, timeout=20):
        """A screenshot once two taken a moment apart agree."""
        deadline = time.time() + timeout
        last = self.shot()
        while time.time() < deadline:
            time.sleep(0.15)
            now = self.shot()
            if now == last:
                if name:
                    self.shot(name)
                return now
            last = now
        self.fail("the window did not settle within %s s" % timeout)

    def becomes(self, condition, what, timeout=20):
        """The first screenshot for which condition holds; fails after timeout."""
        shot = wait_for(lambda: (lambda s: s if condition(s) else None)(self.shot()), timeout=timeout, step=0.1)
        self.assertIsNotNone(shot, what)
        return shot

    def keys(self, *names):
        xdotool(self.server, "windowfocus", "--sync", self.window)
        for name in names:
            xdotool(self.server, "key", "--delay", "30", name)
