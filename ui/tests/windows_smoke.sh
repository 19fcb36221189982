#!/usr/bin/env bash
# dds_converter.exe under Wine on a virtual display: the window comes up, the theme button
# turns the palette dark, the language button changes the title bar's texts, and the window
# is still there afterwards. Leaves the last screenshot at OUT.png to be looked at.
# usage: windows_smoke.sh DDS_CONVERTER_EXE OUT.png
set -euo pipefail
if [ "${1:-}" != --inner ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash "$0" --inner "$@"
fi
exe=$2 out=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/dds-smoke.XXXXXX")
# A Wine server that a test without a display left running keeps its desktop without one for
# a few seconds more, and a window made in it fails (Tk then stops with "Failed to create the
# menu window"): wait for it to end, so that this run's server starts on our display.
wineserver -w
setsid wine "$exe" >"$work/app.log" 2>&1 &
app=$!
cleanup() {
  kill -TERM -- "-$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

win=
for _ in $(seq 1 120); do
  win=$(xdotool search --onlyvisible --class dds_converter 2>/dev/null | head -1 || true)
  [ -n "$win" ] && break
  sleep 0.5
done
[ -n "$win" ] || { echo "FAIL: no window appeared" >&2; cat "$work/app.log" >&2; exit 1; }
sleep 2
eval "$(xdotool getwindowgeometry --shell "$win")"

shot() { xwd -root -silent | /usr/bin/convert xwd:- "png:$work/$1.png"; }
click() {  # x y, relative to the window
  xdotool mousemove $((X + $1)) $((Y + $2)) click 1
  sleep 1.5
}

shot light_zh
click 40 18   # the theme button, first in the title bar
shot dark_zh
click 92 18   # the language button beside it
shot dark_en
cp "$work/dark_en.png" "$out"

/usr/bin/python3 - "$work" "$X" "$Y" "$WIDTH" "$HEIGHT" <<'EOF'
import sys
from PIL import Image, ImageChops
work, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:])
light, dark, en = (Image.open(f"{work}/{n}.png").convert("RGB") for n in ("light_zh", "dark_zh", "dark_en"))
def luma(im, px, py):
    r, g, b = im.getpixel((x + px, y + py))
    return (299 * r + 587 * g + 114 * b) // 1000
# The window's background near its bottom edge, clear of every widget.
bg = (w // 2, h - 8)
fail = []
if luma(light, *bg) < 160: fail.append(f"starts dark (luma {luma(light, *bg)})")
if luma(dark, *bg) > 100: fail.append(f"theme button did not turn it dark (luma {luma(dark, *bg)})")
title = (x, y, x + 200, y + 36)
if ImageChops.difference(dark.crop(title), en.crop(title)).getbbox() is None:
    fail.append("language button changed nothing in the title bar")
body = (x + 20, y + 60, x + w - 20, y + h - 20)
if ImageChops.difference(dark.crop(body), en.crop(body)).getbbox() is None:
    fail.append("language button changed none of the window's texts")
for f in fail: print("FAIL:", f, file=sys.stderr)
sys.exit(1 if fail else 0)
EOF
kill -0 "$app" 2>/dev/null || { echo "FAIL: the program ended" >&2; exit 1; }
echo "windows_smoke: theme and language switched; screenshot at $out"
