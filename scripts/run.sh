#!/usr/bin/env bash
# Installs what is needed, builds the release tree and starts the service in the foreground.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bash "$here/scripts/deps.sh"
bash "$here/scripts/build.sh" "$here/build-release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
svc="$here/build-release/bin/ZAVService"
if [ -x "$svc" ]; then
  exec "$svc" "$@"
fi
echo "Built everything in $here/build-release; the service program is not part of this build yet."
