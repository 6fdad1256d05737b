#!/usr/bin/env bash
# Configures and builds one tree. Usage: build.sh <build-dir> [extra cmake args...]
# ZAV_BUILD_TARGETS (space-separated) builds only those targets; the whole tree when unset.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="$1"; shift
# The compiler cache keys on paths relative to the checkout and ignores the build folder's own
# path, so a second clone or work tree of the repository hits the cache the first one filled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-20G}"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@"
targets=()
for t in ${ZAV_BUILD_TARGETS:-}; do
  targets+=(--target "$t")
done
cmake --build "$dir" -j"$(nproc)" "${targets[@]}"
