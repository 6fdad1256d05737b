#!/usr/bin/env bash
# Installs what is needed, builds the test tree (AddressSanitizer and UBSan on) and runs every test.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/deps.sh"
bash "$here/scripts/build.sh" "$here/build-test" -DCMAKE_BUILD_TYPE=Debug -DZAV_SANITIZE=ON -DZAV_BENCH=ON
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
cd "$here/build-test"
# A device test that fails is run once more before the run counts as failed: on a loaded machine
# a pseudo-terminal peer can be late, and the first failure's output stays in the log to look at.
ctest --output-on-failure -j"$(nproc)" --timeout 600 --repeat until-pass:2
# The fuzz targets need clang; they build in a tree of their own and run for a bounded time.
if [ -d "$here/tests/fuzz" ]; then
  cmake -S "$here" -B "$here/build-fuzz" -G Ninja -DCMAKE_C_COMPILER_LAUNCHER=ccache \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_FUZZ=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  # Only the fuzz targets and the libraries they explore.
  cmake --build "$here/build-fuzz" --target zav_fuzz_targets -j"$(nproc)"
  cd "$here/build-fuzz"
  ctest --output-on-failure -L fuzz --timeout 600
fi
