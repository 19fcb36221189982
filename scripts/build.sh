#!/usr/bin/env bash
# Configures and builds one preset (default: release). Used by run.sh and test.sh.
# Usage: build.sh [PRESET [-DVAR=VALUE...]]; the settings go to the configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift $(($# > 0 ? 1 : 0))
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
