#!/usr/bin/env python3
"""The memory of `zeilgrad --auto` with one huge picture among small pages: a 28000 x 28000
colour picture (2.35 GB of pixels) as PNG and as TIFF, each in a folder with eight 300 dpi pages
of the same format from bench/batch_pages, straightened with every processor. Prints per format
the seconds, the outcome and the largest resident set of one process (MiB), to be held against
the bound the README states: the huge picture's decoded pixels and the pipeline's buffers.

  bench/batch_memory.py BUILD [SCRATCH]

BUILD holds zeilgrad, tools/make_page and bench/batch_pages; SCRATCH (default BUILD/batch-memory)
needs some 6 GB of room and is removed at the end.
"""

import os
import resource
import shutil
import struct
import subprocess
import sys
import time
import zlib

SIDE = 28000


def huge_png(bmp, path):
    """The BMP's rows as an 8-bit RGB PNG, deflated at zlib's fastest level as they are read."""
    with open(bmp, "rb") as f, open(path, "wb") as out:
        head = f.read(54)
        offset, = struct.unpack_from("<I", head, 10)
        width, height = struct.unpack_from("<ii", head, 18)
        stride = (3 * width + 3) & ~3

        def chunk(kind, data):
            out.write(struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data)))

        out.write(b"\x89PNG\r\n\x1a\n")
        chunk(b"IHDR", struct.pack(">IIBBBBB", width, abs(height), 8, 2, 0, 0, 0))
        z = zlib.compressobj(1)
        rows = abs(height)
        for y in range(rows):
            f.seek(offset + ((rows - 1 - y) if height > 0 else y) * stride)
            bgr = f.read(3 * width)
            rgb = bytearray(len(bgr))
            rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
            data = z.compress(b"\x00" + bytes(rgb))
            if data:
                chunk(b"IDAT", data)
        chunk(b"IDAT", z.flush())
        chunk(b"IEND", b"")


def huge_tiff(bmp, path):
    """The BMP's rows as an uncompressed RGB TIFF in strips of 16 rows."""
    with open(bmp, "rb") as f, open(path, "wb") as out:
        head = f.read(54)
        offset, = struct.unpack_from("<I", head, 10)
        width, height = struct.unpack_from("<ii", head, 18)
        rows = abs(height)
        stride = (3 * width + 3) & ~3
        strip_rows = 16
        strips = (rows + strip_rows - 1) // strip_rows
        counts = [min(strip_rows, rows - s * strip_rows) * 3 * width for s in range(strips)]
        offsets, at = [], 8
        for n in counts:
            offsets.append(at)
            at += n
        directory = at
        entries = 11
        tables = directory + 2 + 12 * entries + 4
        offsets_at, counts_at, bits_at = tables, tables + 4 * strips, tables + 8 * strips
        out.write(b"II*\x00" + struct.pack("<I", directory))
        for y in range(rows):
            f.seek(offset + ((rows - 1 - y) if height > 0 else y) * stride)
            bgr = f.read(3 * width)
            rgb = bytearray(len(bgr))
            rgb[0::3], rgb[1::3], rgb[2::3] = bgr[2::3], bgr[1::3], bgr[0::3]
            out.write(rgb)
        fields = [(256, 4, 1, width), (257, 4, 1, rows), (258, 3, 3, bits_at), (259, 3, 1, 1), (262, 3, 1, 2),
                  (273, 4, strips, offsets_at), (277, 3, 1, 3), (278, 4, 1, strip_rows), (279, 4, strips, counts_at),
                  (284, 3, 1, 1), (296, 3, 1, 2)]
        out.write(struct.pack("<H", entries) + b"".join(struct.pack("<HHII", *e) for e in fields) + struct.pack("<I", 0))
        out.write(struct.pack("<%dI" % strips, *offsets) + struct.pack("<%dI" % strips, *counts) + struct.pack("<HHH", 8, 8, 8))


def measure(build, folder):
    start = time.monotonic()
    code = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:]); "
            "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); sys.exit(r.returncode)")
    result = subprocess.run([sys.executable, "-c", code, os.path.join(build, "zeilgrad"), "--auto", "--quiet",
                             "--csv", os.path.join(folder, "..", "report.csv"), folder], stdout=subprocess.PIPE, text=True)
    seconds = time.monotonic() - start
    rss = int(result.stdout.split()[-1]) / 1024
    with open(os.path.join(folder, "..", "report.csv")) as f:
        statuses = [line.split(",")[1] for line in f.read().splitlines()[1:]]
    return seconds, rss, result.returncode, statuses


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    build = os.path.abspath(sys.argv[1])
    scratch = os.path.abspath(sys.argv[2]) if len(sys.argv) == 3 else os.path.join(build, "batch-memory")
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    try:
        bmp = os.path.join(scratch, "huge.bmp")
        subprocess.run([os.path.join(build, "tools", "make_page"), bmp, str(SIDE), str(SIDE)], check=True)
        for extension, write in (("png", huge_png), ("tif", huge_tiff)):
            folder = os.path.join(scratch, extension)
            os.makedirs(folder)
            write(bmp, os.path.join(folder, "huge." + extension))
            subprocess.run([os.path.join(build, "bench", "batch_pages"), folder, extension, "300", "8"], check=True,
                           stdout=subprocess.DEVNULL)
            os.remove(os.path.join(folder, "truth.csv"))
            seconds, rss, status, statuses = measure(build, folder)
            size = os.path.getsize(os.path.join(folder, "huge." + extension))
            print("%s: huge picture %.2f GB in the file, %d x %d pixels (%.0f MiB decoded), 8 pages beside it: status %d, "
                  "%s in %.1f s, largest process %.0f MiB" % (
                      extension, size / 1e9, SIDE, SIDE, SIDE * SIDE * 3 / 2**20, status,
                      ", ".join("%d %s" % (statuses.count(s), s) for s in sorted(set(statuses))), seconds, rss), flush=True)
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
