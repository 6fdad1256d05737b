#!/usr/bin/env bash
# Installs what is needed, builds the test tree (AddressSanitizer and UBSan on) and runs every
# test, then the fuzz targets for a bounded time.
# The tree is built with clang, so the fuzz targets (libFuzzer) build in it beside the tests and
# everything compiles once.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/deps.sh"
# A tree configured before with another compiler is configured afresh.
cache="$here/build-test/CMakeCache.txt"
if [ -f "$cache" ] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++' "$cache"; then
  rm -rf "$cache" "$here/build-test/CMakeFiles"
fi
bash "$here/scripts/build.sh" "$here/build-test" -DCMAKE_BUILD_TYPE=Debug -DZAV_SANITIZE=ON -DZAV_BENCH=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
cd "$here/build-test"
failed_file=Testing/Temporary/LastTestsFailed.log
rm -f "$failed_file"
status=0
first_failed=()
still_failed=()
# A test that fails is run once more before the run counts as failed: on a loaded machine a
# pseudo-terminal peer can be late, and the first failure's output stays in the log to look at.
# One that passes only then is named at the end of the run: a flake is a fault to mend, not
# something the retry may hide.
if ! ctest --output-on-failure -j"$(nproc)" --timeout 600 -LE fuzz; then
  if [ -s "$failed_file" ]; then
    mapfile -t first_failed < <(cut -d: -f2- "$failed_file")
    echo "== Running the failed tests once more: ${first_failed[*]}"
    if ! ctest --output-on-failure -j"$(nproc)" --timeout 600 --rerun-failed; then
      status=1
      mapfile -t still_failed < <(cut -d: -f2- "$failed_file")
    fi
  else
    status=1
  fi
fi
# The fuzz targets run for a bounded time; each runs on one core for its fixed time: side by side
# they finish sooner, each as thorough.
fuzz_status=0
if [ -d "$here/tests/fuzz" ]; then
  ctest --output-on-failure -L fuzz --timeout 600 -j"$(nproc)" || fuzz_status=1
fi

flaky=()
for t in "${first_failed[@]}"; do
  again=0
  for s in "${still_failed[@]}"; do [ "$s" = "$t" ] && again=1; done
  [ "$again" = 0 ] && flaky+=("$t")
done
echo
echo "== Tests that passed only on their rerun (flaky): ${#flaky[@]}"
for t in "${flaky[@]}"; do echo "   $t"; done
echo "== Tests that failed twice: ${#still_failed[@]}"
for t in "${still_failed[@]}"; do echo "   $t"; done
[ "$fuzz_status" = 0 ] || echo "== The fuzz run failed"
[ "$status" = 0 ] && [ "$fuzz_status" = 0 ]
