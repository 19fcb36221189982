#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
# The programs only: no test-only package, no tests or benchmarks built.
bash scripts/setup.sh runtime build
bash scripts/build.sh release -DDDSTOOL_BUILD_TESTS=OFF -DDDSTOOL_BUILD_BENCH=OFF
if [ -x build/release/ui/dds_converter ]; then
  exec build/release/ui/dds_converter "$@"
fi
# Without the window, show the converter at work on the shipped sample image.
out="${HOME:-.}/dds_output"
build/release/cli/ddsconv -o "$out" resources/sample.png
echo "output written to $out/sample.dds"
