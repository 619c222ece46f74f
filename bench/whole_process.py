#!/usr/bin/env python3
"""Whole processes, as a user runs them: a render-only start of Zeilgrad (the page under its
annotated name, page cache warm) against `cp` of the page, `cp` that flushes its copy (dd with
conv=fdatasync), the OpenCV warp with plain file I/O (warp_peer, BMP pages only) and `cat` of
the page to /dev/null; a page of another format is copied in its own format. Every round runs each once, the order turning from round to round, so that a slow
moment of a shared machine meets all of them; the ratios are formed within a round. Each round
also renders a 16 x 16 page, the fixed cost of a start, which the last ratios take off Zeilgrad's
time. Prints per page the median time of each and the median and range of the rounds' ratios.

  whole_process.py PROGRAM[,PROGRAM] PEER ROUNDS PAGE...     render-only starts (two builds of
                                                              the program in turns when given)
  whole_process.py --review PROGRAM[,PROGRAM] HELPER ROUNDS PAGE...
                                                              start to picture (first_picture)
                                                              against cat of the page
  whole_process.py --cores LIST PROGRAM[,PROGRAM] ROUNDS PAGE
                                                              a render-only start on 1, 2, ...
                                                              processors (two programs in turns)

The program needs a display (DISPLAY); its calibration is read from the Zeilgrad.ini beside it.
Every process runs with a private XDG_RUNTIME_DIR, so that no instance of the program started
elsewhere by the same user takes the benchmark's pages over.
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

ANNOTATION = " (drehen um 1.2500\u00b0 und kippen um -0.5000\u00b0)"
ROTATION, TILT = "1.25", "-0.5"


def run(argv, stdout=None, cpus=None):
    """Milliseconds from the start of the process to its end; fails loudly on a bad exit."""
    file_actions = []
    if stdout is not None:
        file_actions.append((os.POSIX_SPAWN_OPEN, 1, stdout, os.O_WRONLY, 0))
    start = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=file_actions,
                         setsigdef=(), resetids=False) if cpus is None else spawn_on(argv, cpus)
    _, status = os.waitpid(pid, 0)
    elapsed = (time.monotonic() - start) * 1000
    if status != 0:
        sys.exit("whole_process: %s ended with status %d" % (" ".join(argv), status))
    return elapsed


def spawn_on(argv, cpus):
    pid = os.fork()
    if pid == 0:
        os.sched_setaffinity(0, cpus)
        os.execv(argv[0], argv)
    return pid


def which(name):
    for folder in os.environ.get("PATH", "/usr/bin:/bin").split(":"):
        path = os.path.join(folder, name)
        if os.access(path, os.X_OK):
            return path
    sys.exit("whole_process: %s is not installed" % name)


def calibration(program):
    ini = os.path.join(os.path.dirname(os.path.realpath(program)), "Zeilgrad.ini")
    try:
        for line in open(ini):
            if line.strip().lower().startswith("tilt="):
                return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "0"


class Page:
    def __init__(self, path):
        self.path = os.path.realpath(path)
        stem, extension = os.path.splitext(self.path)  # the copy is written in the page's format
        self.annotated = stem + ANNOTATION + extension
        self.rendered = stem + " (gedreht)" + extension
        self.copy = stem + ".copy" + extension
        if not os.path.exists(self.path) and os.path.exists(self.annotated):
            os.rename(self.annotated, self.path)  # left so by a run that was cut short

    def tidy(self):
        for path in (self.rendered, self.copy):
            if os.path.exists(path):
                os.unlink(path)


def ours(program, page, cpus=None):
    def work():
        os.rename(page.path, page.annotated)
        ms = run([program, page.annotated], cpus=cpus)
        if not os.path.exists(page.rendered) or not os.path.exists(page.path):
            sys.exit("whole_process: the render of %s left no output" % page.path)
        return ms
    return work


def small_page(folder):
    """A 16 x 16 page of its own, for the fixed cost of a start measured in the same rounds."""
    width = height = 16
    stride = (3 * width + 3) & ~3
    pixels = bytes([200, 200, 200] * width + [0] * (stride - 3 * width)) * height
    header = b"BM" + (54 + len(pixels)).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little")
    info = ((40).to_bytes(4, "little") + width.to_bytes(4, "little") + height.to_bytes(4, "little") +
            (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(4) + len(pixels).to_bytes(4, "little") +
            (2835).to_bytes(4, "little") * 2 + bytes(8))
    path = os.path.join(folder, "start16.bmp")
    with open(path, "wb") as out:
        out.write(header + info + pixels)
    return Page(path)


def summary(values):
    return "%.2f [%.2f, %.2f]" % (statistics.median(values), min(values), max(values))


def builds(programs):
    """Names for the builds compared: zeilgrad, then zeilgrad_2."""
    return [("zeilgrad" if i == 0 else "zeilgrad_%d" % (i + 1), p) for i, p in enumerate(programs)]


def race(programs, peer, rounds, pages):
    cp, dd, cat = which("cp"), which("dd"), which("cat")
    tilt = calibration(programs[0])
    print("processors %d, calibration %s, rounds %d; times in ms as median [min, max]" %
          (len(os.sched_getaffinity(0)), tilt, rounds))
    for name, program in builds(programs):
        print("  %s: %s" % (name, program))
    start_page = small_page(tempfile.mkdtemp(prefix="start.", dir=os.environ["XDG_RUNTIME_DIR"]))
    for path in pages:
        page = Page(path)
        contenders = [(name, ours(program, page)) for name, program in builds(programs)] + [
            ("start_16x16", ours(programs[0], start_page)),
            ("cp", lambda: run([cp, page.path, page.copy])),
            ("cp_fdatasync", lambda: run([dd, "if=" + page.path, "of=" + page.copy, "bs=4M", "conv=fdatasync",
                                          "status=none"])),
            ("warp_peer", lambda: run([peer, page.path, page.copy, ROTATION, TILT, tilt])),
            ("cat", lambda: run([cat, page.path], stdout="/dev/null")),
        ]
        # The peer reads and writes BMP only: another format's page races without it.
        bmp = page.path.lower().endswith(".bmp")
        peers = ("cp", "cp_fdatasync", "warp_peer") if bmp else ("cp", "cp_fdatasync")
        contenders = [c for c in contenders if bmp or c[0] != "warp_peer"]
        for _, work in contenders:  # once untimed: the page cache and the programs warm
            work()
            page.tidy()
            start_page.tidy()
        times = {name: [] for name, _ in contenders}
        for r in range(rounds):
            order = contenders[r % len(contenders):] + contenders[:r % len(contenders)]
            if r % 2 == 1:
                order.reverse()
            for name, work in order:
                times[name].append(work())
                page.tidy()
                start_page.tidy()
        print("== %s (%d bytes)" % (os.path.basename(page.path), os.path.getsize(page.path)))
        for name, _ in contenders:
            print("  %-13s %s" % (name, summary(times[name])))
        for name, _ in builds(programs):
            z = times[name]
            for other in peers:
                print("  %s / %-13s %s" % (name, other, summary([a / b for a, b in zip(z, times[other])])))
            print("  %s - 2 x cat   %s" % (name, summary([a - 2 * b for a, b in zip(z, times["cat"])])))
        # The first build's time with the fixed cost of a start (the 16 x 16 page of the same round)
        # taken off.
        work = [a - b for a, b in zip(times["zeilgrad"], times["start_16x16"])]
        for other in peers:
            print("  (zeilgrad - start) / %-13s %s" % (other, summary([a / b for a, b in zip(work, times[other])])))
        if len(programs) == 2:
            print("  zeilgrad_2 / zeilgrad %s" % summary([b / a for a, b in zip(times["zeilgrad"], times["zeilgrad_2"])]))
        sys.stdout.flush()


def review(programs, helper, rounds, pages):
    cat = which("cat")
    print("processors %d, rounds %d; times in ms as median [min, max]" % (len(os.sched_getaffinity(0)), rounds))
    for name, program in builds(programs):
        print("  %s: %s" % (name, program))
    for path in pages:
        page = Page(path)

        def shown(program):
            read_end, write_end = os.pipe()
            pid = os.posix_spawn(helper, [helper, program, page.path], os.environ,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, write_end, 1)])
            os.close(write_end)
            text = b""
            while True:
                chunk = os.read(read_end, 64)
                if not chunk:
                    break
                text += chunk
            os.close(read_end)
            _, status = os.waitpid(pid, 0)
            if status != 0:
                sys.exit("whole_process: first_picture failed on %s" % page.path)
            return float(text)

        contenders = [("start_to_picture" if name == "zeilgrad" else "start_to_picture_2",
                       lambda program=program: shown(program)) for name, program in builds(programs)]
        contenders.append(("cat", lambda: run([cat, page.path], stdout="/dev/null")))
        for _, work in contenders:
            work()
        times = {name: [] for name, _ in contenders}
        for r in range(rounds):
            for name, work in (contenders if r % 2 == 0 else contenders[::-1]):
                times[name].append(work())
        print("== %s (%d bytes)" % (os.path.basename(page.path), os.path.getsize(page.path)))
        for name, _ in contenders:
            print("  %-17s %s" % (name, summary(times[name])))
        allowed = [2 * b + 30 for b in times["cat"]]
        for name, _ in contenders[:-1]:
            print("  %s / (2 x cat + 30 ms) %s" % (name, summary([a / b for a, b in zip(times[name], allowed)])))
        if len(programs) == 2:
            print("  start_to_picture_2 / start_to_picture %s" %
                  summary([b / a for a, b in zip(times["start_to_picture"], times["start_to_picture_2"])]))
        sys.stdout.flush()


def cores(counts, programs, rounds, path):
    """Each program on each count of processors, all in turns; with two programs also the
    median of the rounds' ratios of the second's time to the first's."""
    page = Page(path)
    available = sorted(os.sched_getaffinity(0))
    counts = [n for n in counts if n <= len(available)]
    works = [((n, p), ours(p, page, set(available[:n]))) for n in counts for p in programs]
    for _, work in works:
        work()
        page.tidy()
    times = {key: [] for key, _ in works}
    for r in range(rounds):
        order = works if r % 2 == 0 else works[::-1]
        for key, work in order:
            times[key].append(work())
            page.tidy()
    print("== %s on 1 .. %d processors; times in ms as median [min, max]" % (os.path.basename(page.path),
                                                                              counts[-1]))
    for p in programs:
        if len(programs) > 1:
            print("  %s" % p)
        for n in counts:
            speedups = [a / b for a, b in zip(times[(counts[0], p)], times[(n, p)])]
            print("  %2d processors %s   speed-up over %d: %s" % (n, summary(times[(n, p)]), counts[0],
                                                                 summary(speedups)))
    if len(programs) == 2:
        for n in counts:
            ratios = [b / a for a, b in zip(times[(n, programs[0])], times[(n, programs[1])])]
            print("  %2d processors: second / first %s" % (n, summary(ratios)))


def main():
    args = sys.argv[1:]
    if len(args) >= 5 and args[0] == "--review":
        review([os.path.realpath(p) for p in args[1].split(",")], os.path.realpath(args[2]), int(args[3]), args[4:])
    elif len(args) == 5 and args[0] == "--cores":
        cores([int(n) for n in args[1].split(",")], [os.path.realpath(p) for p in args[2].split(",")],
              int(args[3]), args[4])
    elif len(args) >= 4:
        race([os.path.realpath(p) for p in args[0].split(",")], os.path.realpath(args[1]), int(args[2]), args[3:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    if not os.environ.get("DISPLAY") and not os.environ.get("WAYLAND_DISPLAY"):
        sys.exit("whole_process: Zeilgrad needs a display: set DISPLAY (scripts/bench starts its own Xvfb)")
    runtime = tempfile.mkdtemp(prefix="zeilgrad-bench.")
    os.environ["XDG_RUNTIME_DIR"] = runtime
    try:
        main()
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
