#!/usr/bin/env python3
"""Throughput and accuracy of `zeilgrad --auto` over folders of generated pages of known
angles, side by side in one run with the usual batch deskew tools, each at 1, 2, 4, 8 and all
processors:

  zeilgrad     zeilgrad --auto --quiet --jobs N FOLDER (its own processes and threads)
  imagemagick  GNU parallel -j N, one `convert PAGE -deskew 40% +repage OUT` per page (one
               thread each: MAGICK_THREAD_LIMIT=1)
  leptonica    GNU parallel -j N over batch_peer_leptonica (pixRead, pixDeskew, pixWrite)
  opencv       GNU parallel -j N over batch_peer_opencv (greyscale, downscale, Otsu, projection
               search coarse then fine, warpAffine, imwrite)
  cp           cp -r of the folder: the floor of reading and writing as many bytes
  zeilgrad-before  with --before BUILD: zeilgrad of that other build (an earlier state of the
               code), in turns with the rest, so that before and after meet the same machine

Every side runs on N processors (taskset), which Zeilgrad's threads and processes keep to.
The peers get the pages in chunks of pages / (2 N) per process, so that their start-up is paid
a few times, not per page, and N processes are busy. Each round takes every page kind, every
processor count and every side in turns (the sides' order turned by one each round), from a
fresh copy of the folder in the page cache. Per cell: pages per second (median over the rounds,
with the lowest and highest), the mean and worst error of the horizontals' angle (for Zeilgrad
over the pages it straightened, with the number left for review), and the largest resident
memory of one process (median). The load average is printed before and after every round.

  bench/batch_compare.py [--rounds R] [--pages N] [--counts 1,2,4,8,15] [--kinds bmp300,...]
                         [--sides zeilgrad,...] [--before OTHER_BUILD] BUILD

BUILD is a build folder with zeilgrad, bench/batch_pages and the peers (scripts/install-deps
--test for ImageMagick, GNU parallel, OpenCV and Leptonica); the pages are made once in
BUILD/batch-data.
"""

import argparse
import csv
import math
import os
import shutil
import statistics
import subprocess
import sys
import time

KINDS = {  # name: (format, dpi, share of --pages)
    "bmp300": ("bmp", 300, 1.0),
    "png300": ("png", 300, 1.0),
    "tif300": ("tif", 300, 1.0),
    "bmp600": ("bmp", 600, 0.5),
}
CONVERT = "/usr/bin/convert"
RUSAGE = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:], stdout=subprocess.PIPE); "
          "sys.stdout.buffer.write(r.stdout); "
          "print('maxrss', resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); sys.exit(r.returncode)")


def pages_of(build, kind, count):
    extension, dpi, share = KINDS[kind]
    folder = os.path.join(build, "batch-data", "%s-%d" % (kind, count))
    n = max(1, int(count * share))
    if not os.path.exists(os.path.join(folder, "truth.csv")):
        os.makedirs(folder, exist_ok=True)
        subprocess.run([os.path.join(build, "bench", "batch_pages"), folder, extension, str(dpi), str(n)], check=True)
    with open(os.path.join(folder, "truth.csv")) as f:
        truth = {row["name"]: float(row["horizontal"]) for row in csv.DictReader(f)}
    return folder, truth


def timed(command, processes, env=None):
    """Seconds, the largest resident set of one process (MiB), and the command's output; the
    command on the first `processes` processors this process may use."""
    cpus = sorted(os.sched_getaffinity(0))[:processes]
    start = time.monotonic()
    result = subprocess.run(["taskset", "-c", ",".join(map(str, cpus)), sys.executable, "-c", RUSAGE, *command], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)
    seconds = time.monotonic() - start
    if result.returncode not in (0, 1):
        raise SystemExit("%s failed (%d): %s" % (command[0], result.returncode, result.stderr[-2000:]))
    lines = result.stdout.strip().split("\n")
    rss = int(lines[-1].split()[1]) / 1024
    return seconds, rss, lines[:-1]


def chunk(pages, processes):
    return str(max(1, len(pages) // (2 * processes)))


def run_side(side, build, work, out, processes, before=None):
    """(seconds, MiB, {page: horizontal angle or None}, left for review)."""
    pages = sorted(os.path.join(work, n) for n in os.listdir(work) if n.startswith("page"))
    parallel = ["parallel", "--will-cite", "-j", str(processes)]
    if side in ("zeilgrad", "zeilgrad-before"):
        report = os.path.join(out, "report.csv")
        program = os.path.join(before if side == "zeilgrad-before" else build, "zeilgrad")
        seconds, rss, _ = timed([program, "--auto", "--quiet", "--jobs", str(processes),
                                 "--csv", report, work], processes)
        angles, review = {}, 0
        with open(report) as f:
            for row in csv.DictReader(f):
                name = os.path.basename(row["file"])
                if row["status"] == "straightened":
                    rotation, tilt = math.radians(float(row["rotation"])), math.radians(float(row["tilt"]))
                    angles[name] = math.degrees(math.atan(math.tan(rotation) + math.tan(tilt)))
                else:
                    review += 1
        return seconds, rss, angles, review
    if side == "cp":
        seconds, rss, _ = timed(["cp", "-r", work, os.path.join(out, "copy")], processes)
        return seconds, rss, {}, 0
    if side == "imagemagick":
        command = parallel + ["-q", "--tag", CONVERT, "{}", "-deskew", "40%", "+repage", "-print", "%[deskew:angle]\\n",
                              os.path.join(out, "{/}"), ":::"] + pages
    else:
        program = os.path.join(build, "bench", "batch_peer_" + side)
        command = parallel + ["-n", chunk(pages, processes), program, out, ":::"] + pages
    # One thread per process, as for OpenCV: ImageMagick would otherwise start one per processor.
    seconds, rss, lines = timed(command, processes, dict(os.environ, MAGICK_THREAD_LIMIT="1", OMP_NUM_THREADS="1"))
    angles = {}
    for line in lines:
        words = line.split()
        if len(words) >= 2:
            angles[os.path.basename(words[0])] = float(words[-1])
    return seconds, rss, angles, 0


def errors(angles, truth):
    found = [abs(angles[name] - truth[name]) for name in truth if name in angles]
    missing = len(truth) - len(found)
    return found, missing


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pages", type=int, default=24)
    parser.add_argument("--counts", default="1,2,4,8,%d" % len(os.sched_getaffinity(0)))
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--sides", default="zeilgrad,imagemagick,leptonica,opencv,cp")
    parser.add_argument("--before", help="another build whose zeilgrad runs as the side zeilgrad-before")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    before = os.path.abspath(args.before) if args.before else None
    counts = [int(c) for c in args.counts.split(",")]
    kinds = args.kinds.split(",")
    sides = args.sides.split(",")
    if before and "zeilgrad-before" not in sides:
        sides.append("zeilgrad-before")
    scratch = os.path.join(build, "batch-work")
    sets = {kind: pages_of(build, kind, args.pages) for kind in kinds}
    results = {}  # (kind, count, side) -> list of (pages/s, MiB, errors, missing, review)
    for round_number in range(args.rounds):
        print("round %d, load average before: %.1f %.1f %.1f" % ((round_number + 1,) + os.getloadavg()), flush=True)
        order = sides[round_number % len(sides):] + sides[:round_number % len(sides)]
        for kind in kinds:
            source, truth = sets[kind]
            for count in counts:
                for side in order:
                    shutil.rmtree(scratch, ignore_errors=True)
                    work, out = os.path.join(scratch, "work"), os.path.join(scratch, "out")
                    shutil.copytree(source, work)
                    os.remove(os.path.join(work, "truth.csv"))
                    os.makedirs(out)
                    subprocess.run(["cat"] + [os.path.join(work, n) for n in os.listdir(work)],
                                   stdout=subprocess.DEVNULL, check=True)  # in the page cache
                    seconds, rss, angles, review = run_side(side, build, work, out, count, before)
                    found, missing = errors(angles, truth)
                    results.setdefault((kind, count, side), []).append(
                        (len(truth) / seconds, rss, found, missing, review))
                    print("  %s %d %s: %.2f pages/s, %.0f MiB, mean error %s, not straightened %d" % (
                        kind, count, side, len(truth) / seconds, rss,
                        "%.4f" % statistics.mean(found) if found else "-", missing), flush=True)
        print("round %d, load average after: %.1f %.1f %.1f" % ((round_number + 1,) + os.getloadavg()), flush=True)
    shutil.rmtree(scratch, ignore_errors=True)

    print()
    print("| pages | processes | side | pages/s median (low-high) | mean error (deg) | worst error (deg) "
          "| not straightened | memory per process (MiB) |")
    print("|---|---:|---|---:|---:|---:|---:|---:|")
    for kind in kinds:
        for count in counts:
            for side in sides:
                runs = results[(kind, count, side)]
                rates = [r[0] for r in runs]
                every = [e for r in runs for e in r[2]]
                mean = "%.4f" % statistics.mean(every) if every else "-"
                worst = "%.4f" % max(every) if every else "-"
                left = runs[-1][3] if side != "cp" else 0
                print("| %s | %d | %s | %.1f (%.1f-%.1f) | %s | %s | %s | %.0f |" % (
                    kind, count, side, statistics.median(rates), min(rates), max(rates), mean, worst,
                    left if side != "cp" else "-", statistics.median(r[1] for r in runs)))
    print()
    ours = [s for s in ("zeilgrad", "zeilgrad-before") if s in sides]
    peers = [s for s in sides if s not in ("zeilgrad", "zeilgrad-before", "cp")]
    if not ours or not peers:
        return
    print("| pages | processes | fastest peer | %s | its mean error / Zeilgrad's |" % " | ".join(
        "%s / fastest peer (pages/s)" % s for s in ours))
    print("|---|---:|---|%s---:|" % ("---:|" * len(ours)))
    for kind in kinds:
        for count in counts:
            rate = {s: statistics.median(r[0] for r in results[(kind, count, s)]) for s in sides}
            fastest = max(peers, key=lambda s: rate[s])
            mine = [e for r in results[(kind, count, ours[0])] for e in r[2]]
            theirs = [e for r in results[(kind, count, fastest)] for e in r[2]]
            ratio = statistics.mean(theirs) / statistics.mean(mine) if mine and theirs and statistics.mean(mine) > 0 \
                else float("nan")
            print("| %s | %d | %s | %s | %.1f |" % (kind, count, fastest, " | ".join(
                "%.2f" % (rate[s] / rate[fastest]) for s in ours), ratio))


if __name__ == "__main__":
    main()
