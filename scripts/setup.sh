#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, by group:
#   runtime  what the installed programs load and call
#   build    compilers, CMake and the development files of the libraries
#   test     what the tests and benchmarks run besides the programs
# Usage: setup.sh [GROUP...]  (no group: all three). run.sh takes runtime and build,
# test.sh all three. Idempotent: packages already present are skipped.
set -euo pipefail

RUNTIME=(
  # image decoding, threads
  libspng0 libjpeg62-turbo libwebp7 libwebpdemux2 libtiff6 libgif7 libopenexr-3-1-30 libimath-3-1-29
  libdeflate0 libisal2 zlib1g libtbb12
  # window: Tk, its drop extension, the CJK and emoji fonts; xdg-open shows the output directory
  libtcl8.6 libtk8.6 tk8.6 tkdnd fonts-wqy-microhei fonts-noto-color-emoji xdg-utils
)

BUILD=(
  build-essential cmake pkg-config
  # image decoding (stb_image also for the benchmark's stb_dxt peer)
  libspng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev
  libopenexr-dev libimath-dev libstb-dev libdeflate-dev libisal-dev zlib1g-dev
  # threads
  libtbb-dev
  # window
  tcl8.6-dev tk8.6-dev
)

TEST=(
  libgtest-dev libgmock-dev
  # display, input, screenshots
  xvfb xauth x11-apps x11-utils xdotool twm openbox wmctrl
  # independent DDS readers and peers
  imagemagick python3-pil python3-numpy bc
  # trash clients and the programs the guard is tried with
  trash-cli nodejs rsync perl git
  # the installed tree: desktop entry and man page checks
  desktop-file-utils man-db groff-base file
  # the Windows programs: cross compiler, the dependencies' build tools (scripts/win-deps.sh), Wine
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev nasm yasm autoconf automake libtool
  dpkg-dev debian-archive-keyring wine wine64
)

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(runtime build test)
PACKAGES=()
for g in "${groups[@]}"; do
  case $g in
    runtime) PACKAGES+=("${RUNTIME[@]}") ;;
    build) PACKAGES+=("${BUILD[@]}") ;;
    test) PACKAGES+=("${TEST[@]}") ;;
    *) echo "setup: unknown group '$g' (runtime, build, test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present (${groups[*]})"
  exit 0
fi

# The lock time-out: another apt run (an unattended upgrade) may hold the lock for a while.
cmd=(apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}")
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    cmd=(sudo "${cmd[@]}")
  else
    echo "setup: missing packages; run as root:" >&2
    echo "  apt-get update && ${cmd[*]}" >&2
    exit 1
  fi
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The package lists may be stale or absent on a fresh machine.
if [ "${cmd[0]}" = sudo ]; then sudo apt-get update -qq; else apt-get update -qq; fi
"${cmd[@]}"
