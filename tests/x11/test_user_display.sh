#!/usr/bin/env bash
# The SDL display under a private Xvfb: class, title, keys, clicks, close request, message
# box and the framebuffer on the screen, checked with xdotool, xprop and import.
# Argument: the program path; the platform test program lies in tests/ beside it.
set -euo pipefail
program=${1:?program path}
tests=$(dirname "$program")/tests/test_platform
[ -x "$tests" ] || { echo "missing $tests" >&2; exit 1; }

work=$(mktemp -d /tmp/zg-x11.XXXXXX)
xvfb=
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A display number of its own: the server picks a free one and tells it on a descriptor.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$work/display")
export XDG_RUNTIME_DIR=$work
export ZEILGRAD_X11_TEST=1
unset WAYLAND_DISPLAY
"$tests" --gtest_filter='UserX11.*' --gtest_brief=1
