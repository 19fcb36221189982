#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the project.
# Idempotent: packages already present are skipped, so a second run does nothing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # image decoding
  libspng-dev libjpeg62-turbo-dev libwebp-dev libtiff-dev libgif-dev
  libopenexr-dev libimath-dev libstb-dev libdeflate-dev libisal-dev zlib1g-dev
  # threads and vectorisation
  libtbb-dev libhwy-dev
  # window
  tcl8.6-dev tk8.6-dev tk8.6 tkdnd fonts-wqy-microhei fonts-noto-color-emoji
  # tests and benchmarks: display, input, screenshots, independent DDS readers, peers, trash clients
  xvfb xauth x11-apps x11-utils xdotool twm imagemagick python3-pil python3-numpy bc trash-cli nodejs rsync perl git
  # the Windows programs: cross compiler, the dependencies' build tools (scripts/win-deps.sh), Wine
  g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev nasm yasm autoconf automake libtool
  dpkg-dev debian-archive-keyring wine wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

cmd=(apt-get install -y --no-install-recommends "${missing[@]}")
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
