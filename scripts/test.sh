#!/usr/bin/env bash
# Installs what is needed, builds and runs every test in two trees, then the fuzz targets for a
# bounded time:
# - build-test: the sanitizer tree (clang, AddressSanitizer and UBSan on), where the fuzz targets
#   (libFuzzer) build beside the tests, so everything there compiles once;
# - build-release-test: a release tree (RelWithDebInfo, gcc, tests and benchmarks), the build
#   users run, where optimisation shows what the sanitizer tree's pace hides.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/deps.sh"

# A tree configured before with another compiler is configured afresh.
configure_with() {
  local dir="$1" compiler="$2" cache="$1/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -q "^CMAKE_CXX_COMPILER:[A-Z]*=\(.*/\)\?$compiler\$" "$cache"; then
    rm -rf "$cache" "$dir/CMakeFiles"
  fi
}
configure_with "$here/build-test" clang++
bash "$here/scripts/build.sh" "$here/build-test" -DCMAKE_BUILD_TYPE=Debug -DZAV_SANITIZE=ON -DZAV_BENCH=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
configure_with "$here/build-release-test" g++
bash "$here/scripts/build.sh" "$here/build-release-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAV_TESTS=ON \
  -DZAV_BENCH=ON -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

status=0
report=()
# Runs a tree's tests (the fuzz targets left out). A test that fails is run once more before the
# run counts as failed: on a loaded machine a pseudo-terminal peer can be late, and the first
# failure's output stays in the log to look at. One that passes only then is named at the end of
# the run: a flake is a fault to mend, not something the retry may hide.
run_tests() {
  local name="$1" dir="$2"
  local failed_file="$dir/Testing/Temporary/LastTestsFailed.log"
  local first_failed=() still_failed=() flaky=()
  echo "== Tests of the $name tree ($dir)"
  rm -f "$failed_file"
  if ! (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600 -LE fuzz); then
    if [ -s "$failed_file" ]; then
      mapfile -t first_failed < <(cut -d: -f2- "$failed_file")
      echo "== Running the failed tests of the $name tree once more: ${first_failed[*]}"
      if ! (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600 --rerun-failed); then
        status=1
        mapfile -t still_failed < <(cut -d: -f2- "$failed_file")
      fi
    else
      status=1
      still_failed=("(ctest itself failed)")
    fi
  fi
  local t s again
  for t in "${first_failed[@]}"; do
    again=0
    for s in "${still_failed[@]}"; do [ "$s" = "$t" ] && again=1; done
    [ "$again" = 0 ] && flaky+=("$t")
  done
  report+=("== $name tree: tests that passed only on their rerun (flaky): ${#flaky[@]}")
  for t in "${flaky[@]}"; do report+=("   $t"); done
  report+=("== $name tree: tests that failed twice: ${#still_failed[@]}")
  for t in "${still_failed[@]}"; do report+=("   $t"); done
}

run_tests sanitizer "$here/build-test"
# The fuzz targets run for a bounded time; each runs on one core for its fixed time: side by side
# they finish sooner, each as thorough.
fuzz_status=0
if [ -d "$here/tests/fuzz" ]; then
  echo "== Fuzz targets (sanitizer tree)"
  (cd "$here/build-test" && ctest --output-on-failure -L fuzz --timeout 600 -j"$(nproc)") || fuzz_status=1
fi
run_tests release "$here/build-release-test"

echo
for line in "${report[@]}"; do echo "$line"; done
[ "$fuzz_status" = 0 ] || echo "== The fuzz run failed"
[ "$status" = 0 ] && [ "$fuzz_status" = 0 ]
