#!/usr/bin/env bash
# Runs the benchmarks and their peers in one go and prints one table: every performance
# target, our figure, the peer's figure from this same run, the ratio and the target ratio.
# Builds nothing: point it at a build tree that has ddsbench and ddsconv (the release preset
# builds both).
#
#   bash bench/run.sh [BUILD_DIR]        (default: build/release)
#
# Environment: DDSTOOL_BENCH_DATA, where the synthetic batch of 64 images and the scratch
# outputs go (default /tmp/ddstool-bench; the images are made once and kept).
# Peers: stb_dxt (linked into ddsbench), ImageMagick's convert, Pillow + numpy on
# /usr/bin/python3.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build/release}"
bench="$build/bench/ddsbench"
uibench="$build/bench/uibench"
ceiling="$build/bench/ceiling"
ddsconv="$build/cli/ddsconv"
data="${DDSTOOL_BENCH_DATA:-/tmp/ddstool-bench}"
py=/usr/bin/python3
cores="$(nproc)"

for exe in "$bench" "$ddsconv" "$ceiling"; do
  [[ -x "$exe" ]] || { echo "run.sh: $exe is missing; build the tree first (e.g. bash scripts/build.sh release)" >&2; exit 1; }
done
# The window's batch needs the window's build and Xvfb; without them its row is left out.
with_window=1
[[ -x "$uibench" ]] && command -v Xvfb >/dev/null || { with_window=0; echo "run.sh: no uibench or Xvfb: the window's batch is not measured" >&2; }
command -v convert >/dev/null || { echo "run.sh: ImageMagick's convert is missing (apt-get install imagemagick)" >&2; exit 1; }
"$py" -c 'import PIL, numpy' 2>/dev/null || { echo "run.sh: Pillow and numpy for $py are missing (apt-get install python3-pil python3-numpy)" >&2; exit 1; }

mkdir -p "$data"
results="$(mktemp)"
scratch="$(mktemp -d "$data/run.XXXXXX")"
cleanup() { rm -rf -- "$scratch" "$results"; }
trap cleanup EXIT

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc; }
put() { echo "$1 $2" >> "$results"; }
step() { echo "... $*" >&2; }
# The one-minute load average before and after a row taken on all cores, with how long the
# row ran: report.py marks the row noisy when other work loaded the machine.
load_mark() { put "load_$1_$2" "$(cut -d' ' -f1 /proc/loadavg)"; }

step "making the batch of 64 images in $data/batch (once)"
"$py" "$here/make_batch.py" "$data/batch"
mapfile -t batch < <(ls "$data/batch"/img*_*.* | sort)
[[ ${#batch[@]} -eq 64 ]] || { echo "run.sh: expected 64 batch images in $data/batch" >&2; exit 1; }
# The batch is 8 groups of the same 8 kinds; one group keeps its mix.
group=("${batch[@]:0:8}")
put cores "$cores"

step "encoders and stb_dxt"
"$bench" encoders 4096 >> "$results"

step "resampler and Pillow, in two turns each"
# In turns: this machine's speed drifts from second to second, and each side's best of the
# two turns counts (report.py keeps the least of a time reported more than once).
load_mark before resample; resample_s=0
for turn in 1 2; do
  t_row="$(now)"
  "$bench" resample "$scratch" >> "$results"
  resample_s="$(echo "$resample_s + $(elapsed "$t_row" "$(now)")" | bc)"
  "$py" "$here/peer_pillow.py" resample "$scratch" >> "$results"
done
put resample_s "$resample_s"; load_mark after resample

step "stages of one conversion (2048^2 PNG with alpha)"
png2048="$(ls "$data/batch"/img*_2048_rgba.png | head -1)"
"$bench" convert "$png2048" "$scratch" >> "$results"

step "PNG decoding: the libdeflate road and libspng (4096^2 RGBA)"
"$bench" png "$(ls "$data/batch"/img*_4096_rgba.png | head -1)" >> "$results"

step "peak memory of one conversion"
png4096="$(ls "$data/batch"/img*_4096_rgba.png | head -1)"
for f in "$png2048" "$png4096"; do
  size="$(basename "$f" | cut -d_ -f2)"
  rss_kb="$( { /usr/bin/time -f '%M' "$bench" one "$f" "$scratch" >/dev/null; } 2>&1 | tail -1)"
  put "peak_rss_${size}_bytes" "$((rss_kb * 1024))"
  put "decoded_${size}_bytes" "$((size * size * 4))"
done

step "one 4096^2 PNG on all cores and on one thread, and ISA-L inflating its image data alone"
"$bench" stream "$png4096" "$scratch" >> "$results"

step "peak memory of one 16384^2 PNG conversion on each road (the PNG is made once)"
big="$data/big_16384_rgba.png"
if [[ ! -f "$big" ]]; then
  # Sixteen turned copies of a 4096^2 batch image: made in seconds, and no two tiles alike.
  "$py" - "$png4096" "$big.part" <<'PY'
import sys
from PIL import Image
tile = Image.open(sys.argv[1]).convert("RGBA")
big = Image.new("RGBA", (16384, 16384))
for y in range(4):
    for x in range(4):
        big.paste(tile.rotate(90 * ((x + 3 * y) % 4)), (4096 * x, 4096 * y))
big.save(sys.argv[2], format="PNG", compress_level=1)
PY
  mv "$big.part" "$big"
fi
mkdir -p "$scratch/big"
for road in j1 all mips; do
  case $road in
    j1) args=(-j 1) ;;
    all) args=(-j "$cores") ;;
    mips) args=(-j "$cores" --mips) ;;
  esac
  rss_kb="$( { /usr/bin/time -f '%M' "$ddsconv" "${args[@]}" -o "$scratch/big" "$big" >/dev/null; } 2>&1 | tail -1)"
  put "peak_rss_16384_${road}_bytes" "$((rss_kb * 1024))"
done

step "one file's rate (the batch's 64 files in turn on one thread), ddsconv -j $cores and the window's batch on the 64, three times each"
# In turns, so that a change in the machine's other load falls on all alike; the best run
# of each counts.
best=""; best_serial=""; best_window=""; best_procs=""
load_mark before batch; t_row="$(now)"
for run in 1 2 3; do
  rm -rf "$scratch/serial" && mkdir "$scratch/serial"
  t="$("$bench" serial "$scratch/serial" "${batch[@]}" | awk '/^serial_s/ {print $2}')"
  [[ -n "$t" ]] || { echo "run.sh: ddsbench serial failed" >&2; exit 1; }
  [[ -z "$best_serial" || "$(echo "$t < $best_serial" | bc)" == 1 ]] && best_serial="$t"
  # Each batch run writes into an empty folder, as ImageMagick's below does: replacing the
  # files of an earlier run frees their blocks, which a file system mounted with discard does
  # on the spot, inside the timed run.
  rm -rf "$scratch/ours" && mkdir "$scratch/ours" && sync
  t0="$(now)"
  "$ddsconv" -j "$cores" -o "$scratch/ours" "${batch[@]}" > "$scratch/ours.log"
  t="$(elapsed "$t0" "$(now)")"
  [[ -z "$best" || "$(echo "$t < $best" | bc)" == 1 ]] && best="$t"
  # The same work as independent single-thread processes, one a core: how far this machine
  # scales this very work when nothing is shared but the processor's caches and memory.
  rm -rf "$scratch/procs" && mkdir "$scratch/procs" && sync
  t0="$(now)"
  printf '%s\n' "${batch[@]}" | xargs -P "$cores" -n 1 "$ddsconv" -j 1 -o "$scratch/procs" > /dev/null
  t="$(elapsed "$t0" "$(now)")"
  [[ "$(ls "$scratch/procs" | wc -l)" -eq 64 ]] || { echo "run.sh: the single-thread processes did not write 64 files" >&2; exit 1; }
  [[ -z "$best_procs" || "$(echo "$t < $best_procs" | bc)" == 1 ]] && best_procs="$t"
  if [[ $with_window == 1 ]]; then
    rm -rf "$scratch/window" && mkdir "$scratch/window" && sync
    t="$("$uibench" "$scratch/window" "${batch[@]}" | awk '$1 == "window_batch_s" {print $2}')"
    [[ -n "$t" && "$(ls "$scratch/window" | wc -l)" -eq 64 ]] || { echo "run.sh: the window's batch failed" >&2; exit 1; }
    [[ -z "$best_window" || "$(echo "$t < $best_window" | bc)" == 1 ]] && best_window="$t"
  fi
done
put batch_s "$(elapsed "$t_row" "$(now)")"; load_mark after batch
put one_core_files "${#batch[@]}"
step "the machine's own scaling: two arithmetic loops on one thread and on $cores"
load_mark before ceiling; t_row="$(now)"
"$ceiling" "$cores" >> "$results"
put ceiling_s "$(elapsed "$t_row" "$(now)")"; load_mark after ceiling
put one_core_s "$best_serial"
put batch_ours_s "$best"
put batch_procs_s "$best_procs"
[[ -n "$best_window" ]] && put batch_window_s "$best_window"

step "batch: ImageMagick, $cores processes at once"
mkdir -p "$scratch/im"
im_one() { convert "$1" -filter Lanczos -resize '1024x1024!' -define dds:compression=dxt5 -define dds:mipmaps=0 "$2/$(basename "$1").dds"; }
export -f im_one
load_mark before im
t0="$(now)"
# One thread per process: as many processes as cores already fill the machine.
printf '%s\n' "${batch[@]}" | MAGICK_THREAD_LIMIT=1 xargs -P "$cores" -I{} bash -c 'im_one "$1" "$2"' _ {} "$scratch/im"
put batch_im_s "$(elapsed "$t0" "$(now)")"; put im_s "$(elapsed "$t0" "$(now)")"; load_mark after im
[[ "$(ls "$scratch/im" | wc -l)" -eq 64 ]] || { echo "run.sh: ImageMagick did not write 64 files" >&2; exit 1; }

step "batch: Pillow + numpy in one process, one group of 8 files"
mkdir -p "$scratch/pil"
"$py" "$here/peer_pillow.py" convert "$scratch/pil" "${group[@]}" >> "$results"

"$py" "$here/report.py" "$results"
