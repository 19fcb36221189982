#!/usr/bin/env bash
# ddsconv.exe under Wine must write the same bytes as the Linux ddsconv: every decoder
# fixture plus a few larger images, under names with é, 纹理 and an emoji, in four option
# sets. A second run over the same outputs must replace them (the target exists then), and
# without -o the outputs go to %USERPROFILE%\dds_output.
# usage: windows_compare.sh DDSCONV_EXE LINUX_DDSCONV SOURCE_DIR
set -euo pipefail
exe=$1 linux=$2 src=$3
[ -x "$linux" ] || { echo "no Linux ddsconv at $linux (build the release preset first)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/ddsconv-win.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/in"

for f in "$src"/convert/tests/data/*; do
  [ -f "$f" ] || continue  # folders of their own (the hostile reproducers) are not inputs
  case $f in *.rgba|*.sh) continue ;; esac
  cp "$f" "$work/in/"
done
# Larger sources, so that the resampler and every block of the encoders do real work; their
# payloads are full of 0A bytes, which a text-mode write would turn into 0D 0A.
/usr/bin/python3 - "$work/in" <<'EOF'
import sys
from PIL import Image
d = sys.argv[1]
w, h = 300, 200
im = Image.new("RGBA", (w, h))
im.putdata([(x * 255 // w, y * 255 // h, (x ^ y) & 255, 10 if (x // 16 + y // 16) % 3 == 0 else 255)
            for y in range(h) for x in range(w)])
im.save(d + "/café.png")
im.convert("RGB").save(d + "/纹理.jpg", quality=90)
im.save(d + "/🖼 image.webp", lossless=True)
im.convert("RGB").save(d + "/tall 纹理 é.tif")
EOF
cp "$work/in/png_rgba.png" "$work/in/Émoji 📂 纹理.png"
count=$(ls "$work/in" | wc -l)

fail=0
# The Windows form of a Linux path. Wine itself now and then fails to start winepath ("could
# not be started ... ShellExecuteEx failed") and prints that instead, so the answer must look
# like a drive path; it is asked again a few times before the run gives up.
win_path() {
  local out try
  for try in 1 2 3 4 5; do
    out=$(winepath -w "$1" 2>/dev/null) || true
    case $out in [A-Za-z]:\\*) printf '%s' "$out"; return 0 ;; esac
    sleep 1
  done
  echo "winepath gave no drive path for $1: $out" >&2
  exit 1
}
# A run's lines with its output directory (PREFIX, as printed) written OUT/, CR LF as LF.
normalise() { /usr/bin/python3 -c 'import sys; p = sys.argv[1]; sys.stdout.write(sys.stdin.read().replace("\r\n", "\n").replace(p, "OUT/"))' "$1"; }
run_set() {  # name options...
  local name=$1; shift
  mkdir -p "$work/$name/linux" "$work/$name/win"
  local win_dir
  win_dir=$(win_path "$work/$name/win")
  (cd "$work/in" && "$linux" "$@" -o "$work/$name/linux" * >"$work/$name/linux.txt") || true
  (cd "$work/in" && wine "$exe" "$@" -o "$win_dir" * >"$work/$name/win.txt") || true
  # Again over the outputs of the first run: each must be replaced, not refused.
  (cd "$work/in" && wine "$exe" "$@" -o "$win_dir" * >"$work/$name/win2.txt") || true
  if ! diff <(ls "$work/$name/linux") <(ls "$work/$name/win"); then
    echo "FAIL $name: the sets of output names differ" >&2; fail=1
  fi
  local n=0
  for f in "$work/$name/linux"/*; do
    n=$((n + 1))
    cmp -s "$f" "$work/$name/win/${f##*/}" || { echo "FAIL $name: ${f##*/} differs" >&2; fail=1; }
  done
  # The printed lines name the inputs as given and carry the same results; an output path in
  # a message is spelled the system's way (and backslashes are escaped in the lines).
  local linux_out win_out
  linux_out=$(normalise "$work/$name/linux/" <"$work/$name/linux.txt")
  local escaped
  escaped="$(printf '%s' "$win_dir" | sed 's/\\/\\\\/g')\\\\"
  win_out=$(normalise "$escaped" <"$work/$name/win.txt")
  diff <(echo "$linux_out") <(echo "$win_out") || { echo "FAIL $name: messages differ" >&2; fail=1; }
  diff <(echo "$win_out") <(normalise "$escaped" <"$work/$name/win2.txt") ||
    { echo "FAIL $name: second run differs" >&2; fail=1; }
  [ "$n" -gt 0 ] || { echo "FAIL $name: nothing written" >&2; fail=1; }
  echo "$name: $n outputs from $count inputs compared"
}
run_set bc3 --size 256x256 --format DXT5
run_set bc1_mips --size 128x64 --format DXT1 --mips
run_set rgba_fit --size 64x64 --format RGBA8 --keep-aspect
run_set bc3_fit_mips --size 512x512 --format DXT5 --mips --keep-aspect -j 4

# The default output directory is %USERPROFILE%\dds_output.
profile=$(wine cmd /c 'echo %USERPROFILE%' | tr -d '\r')
default_dir="$(winepath -u "$profile" 2>/dev/null)/dds_output"
case $default_dir in /?*/dds_output) ;; *) echo "winepath gave no path for '$profile'" >&2; exit 1 ;; esac
rm -rf "$default_dir"
(cd "$work/in" && wine "$exe" --size 32x32 "café.png" >/dev/null && "$linux" --size 32x32 -o "$work/default" "café.png" >/dev/null)
cmp -s "$default_dir/café.dds" "$work/default/café.dds" || { echo "FAIL: no café.dds as expected in $default_dir" >&2; fail=1; }
rm -rf "$default_dir"

[ $fail = 0 ] && echo "windows_compare: all outputs identical"
exit $fail
