#!/usr/bin/env bash
# Installs what is needed, builds the programs and plug-ins (no tests, no benchmarks) in a release
# tree and starts the service in the foreground. Arguments are passed on to the service.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
dir="$here/build-release"
say() { echo "run.sh: $*"; }

say "installing the packages the build needs (scripts/deps.sh)"
bash "$here/scripts/deps.sh"

say "configuring $dir (programs and plug-ins only)"
mkdir -p "$dir"
if ! cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
      -DZAV_TESTS=OFF -DZAV_BENCH=OFF -DZAV_FUZZ=OFF >"$dir/configure.log" 2>&1; then
  tail -n 30 "$dir/configure.log" >&2
  say "configuring failed; the whole output is in $dir/configure.log" >&2
  exit 1
fi

# With tests and benchmarks off, the tree's default target is exactly the programs, the plug-ins
# and the libraries they load.
say "building the programs and plug-ins"
cmake --build "$dir" -j"$(nproc)"

svc="$dir/bin/ZAVService"
if [ ! -x "$svc" ]; then
  say "built everything in $dir; the service program is not part of this build yet."
  exit 0
fi

app="ZAV/ZAV Velmar 2/Voltra"
config="${XDG_CONFIG_HOME:-$HOME/.config}/$app"
data="${XDG_DATA_HOME:-$HOME/.local/share}/$app"
say "settings: $config/Service.conf and $config/Discovery.conf"
say "keys:     ${ZAV_KEYS_FILE:-$dir/bin/defaultkeys.ini}"
say "logs:     $data/log (enciphered; crash reports in $data)"
say "starting $svc in the foreground (Ctrl+C stops it)"
exec "$svc" "$@"
