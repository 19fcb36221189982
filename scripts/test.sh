#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite: the release build first,
# then the tests that do not need a display again under AddressSanitizer and
# UndefinedBehaviorSanitizer (skip that second pass with DDSTOOL_SKIP_SANITIZE=1), then the
# Windows programs cross-built with MinGW-w64 and tested under Wine (skip with DDSTOOL_SKIP_WINDOWS=1).
# Tests that need a display start their own Xvfb; nothing here needs one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh runtime build test
jobs=$(nproc 2>/dev/null || echo 2)

# Tests and benchmarks on again, should run.sh have built the programs alone.
bash scripts/build.sh release -DDDSTOOL_BUILD_TESTS=ON -DDDSTOOL_BUILD_BENCH=ON
ctest --preset release -j "$jobs"

if [ "${DDSTOOL_SKIP_SANITIZE:-0}" != 1 ]; then
  bash scripts/build.sh sanitize
  ctest --preset sanitize -j "$jobs" -LE display
fi

if [ "${DDSTOOL_SKIP_WINDOWS:-0}" != 1 ]; then
  bash scripts/win-deps.sh
  bash scripts/build.sh mingw
  # One Wine prefix for the whole run, made before the tests start side by side.
  WINEPREFIX=$PWD/build/mingw/wine WINEDEBUG=-all wineboot --init
  ctest --preset mingw -j "$jobs"
fi
