#!/usr/bin/env bash
# The sample scan generator writes a well-formed 24-bit BMP whose page is turned by the
# angles it was asked for, the same bytes on every run, and refuses bad arguments.
# $1 is the program; the generator lies beside it in the build folder, under tools/.
set -euo pipefail
build_dir=$(cd "$(dirname "$1")" && pwd)
tool="$build_dir/tools/make_sample"
if [ ! -x "$tool" ]; then
    echo "make_sample not found at $tool" >&2
    exit 1
fi
scratch=$(mktemp -d /tmp/zeilgrad-make-sample-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

"$tool" "$scratch/default.bmp"
"$tool" "$scratch/again.bmp"
cmp "$scratch/default.bmp" "$scratch/again.bmp"
"$tool" "$scratch/odd.bmp" 301 207 -2.5 1
"$tool" "$scratch/upright.bmp" 402 568 0 0

python3 - "$scratch" <<'PY'
import os, struct, sys, math
scratch = sys.argv[1]
failures = []

def check(condition, text):
    if not condition:
        failures.append(text)

def load(name, width, height):
    path = os.path.join(scratch, name)
    data = open(path, "rb").read()
    (magic, file_size, _r1, _r2, off_bits, bi_size, w, h, planes, bits, compression,
     image_size) = struct.unpack_from("<2sIHHIIiiHHII", data, 0)
    stride = (width * 3 + 3) // 4 * 4
    check(magic == b"BM", f"{name}: magic {magic!r}")
    check(off_bits == 54 and bi_size == 40, f"{name}: offsets {off_bits} {bi_size}")
    check((w, h) == (width, height), f"{name}: size {w} x {h}")
    check(planes == 1 and bits == 24 and compression == 0, f"{name}: format {planes} {bits} {compression}")
    check(len(data) == 54 + stride * height, f"{name}: file size {len(data)}")
    check(file_size == len(data) and image_size == stride * height, f"{name}: header sizes {file_size} {image_size}")
    # Brightness at (x, y), y counted from the top; rows are stored bottom-up.
    def grey(x, y):
        at = 54 + (height - 1 - y) * stride + 3 * x
        return sum(data[at:at + 3]) / 3
    return grey

def first_dark(values):
    for i, v in enumerate(values):
        if v < 128:
            return i
    return None

def check_angles(name, width, height, rotation, shear):
    grey = load(name, width, height)
    # Paper is white-ish and ink is dark.
    check(grey(1, 1) > 225, f"{name}: paper {grey(1, 1)}")
    # The frame's top edge falls by tan(rotation); its left edge leans by tan(shear - rotation).
    x1, x2 = width * 3 // 10, width * 7 // 10
    t1 = first_dark([grey(x1, y) for y in range(height // 3)])
    t2 = first_dark([grey(x2, y) for y in range(height // 3)])
    y1, y2 = height * 3 // 10, height * 7 // 10
    l1 = first_dark([grey(x, y1) for x in range(width // 3)])
    l2 = first_dark([grey(x, y2) for x in range(width // 3)])
    if None in (t1, t2, l1, l2):
        failures.append(f"{name}: frame not found {t1} {t2} {l1} {l2}")
        return
    expected_fall = (x2 - x1) * math.tan(math.radians(rotation))
    expected_lean = (y2 - y1) * math.tan(math.radians(shear - rotation))
    check(abs((t2 - t1) - expected_fall) <= 2, f"{name}: top edge falls {t2 - t1}, expected {expected_fall:.1f}")
    check(abs((l2 - l1) - expected_lean) <= 2, f"{name}: left edge leans {l2 - l1}, expected {expected_lean:.1f}")
    # Text-like lines: dark pixels in the middle of the page, but far from most of it.
    dark = sum(1 for y in range(0, height, 7) for x in range(0, width, 7) if grey(x, y) < 128)
    total = len(range(0, height, 7)) * len(range(0, width, 7))
    check(0.05 < dark / total < 0.5, f"{name}: ink share {dark / total:.3f}")

check_angles("default.bmp", 1240, 1754, 1.5, 0.4)
check_angles("odd.bmp", 301, 207, -2.5, 1.0)
check_angles("upright.bmp", 402, 568, 0.0, 0.0)
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
PY

# Bad arguments are refused and leave no file.
for args in "" "x.bmp 100" "x.bmp 0 100" "x.bmp 100 100000" "x.bmp 100 100 abc" "x.bmp 100 100 1 90" \
            "x.bmp 100x 100" "x.bmp 100 100 nan"; do
    # shellcheck disable=SC2086
    if (cd "$scratch" && "$tool" $args 2>/dev/null); then
        echo "FAIL: accepted arguments '$args'" >&2
        exit 1
    fi
    if [ -e "$scratch/x.bmp" ]; then
        echo "FAIL: wrote a file for arguments '$args'" >&2
        exit 1
    fi
done
if "$tool" "$scratch/missing/folder/x.bmp" 2>/dev/null; then
    echo "FAIL: wrote into a missing folder" >&2
    exit 1
fi
echo "make_sample: all checks passed"
