#!/usr/bin/env bash
# The SDL display under a private Xvfb, first bare, then with a window manager (openbox):
# class, title, frame metrics, keys, clicks, close request, message box and the framebuffer
# on the screen, checked with xdotool, xprop, xwininfo and import.
# Argument: the program path; the platform test program lies in tests/ beside it.
set -euo pipefail
program=${1:?program path}
tests=$(dirname "$program")/tests/test_platform
[ -x "$tests" ] || { echo "missing $tests" >&2; exit 1; }

work=$(mktemp -d /tmp/zg-x11.XXXXXX)
xvfb=
wm=
cleanup() {
    [ -n "$wm" ] && kill "$wm" 2>/dev/null && wait "$wm" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A display number of its own: the server picks a free one and tells it on a descriptor. It
# keeps its state between clients (-noreset), so one leaving cannot drop the next connecting.
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x1024x24 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$work/display")
export XDG_RUNTIME_DIR=$work
export ZEILGRAD_X11_TEST=1
unset WAYLAND_DISPLAY ZEILGRAD_X11_WM

echo "-- without a window manager"
"$tests" --gtest_filter='UserX11.*' --gtest_brief=1

echo "-- with openbox"
HOME=$work openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm=$!
for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || { echo "openbox did not start" >&2; cat "$work/openbox.log" >&2; exit 1; }
ZEILGRAD_X11_WM=1 "$tests" --gtest_filter='UserX11.*' --gtest_brief=1
