#!/usr/bin/env bash
# Installs every Debian 12 package the build, the service and the tests need.
# Runs as root (or through sudo when it is there); it is the only place packages are named.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # clang builds the test tree: its sanitizer runtimes and libFuzzer, and llvm-symbolizer for
  # readable sanitizer reports
  clang libclang-rt-14-dev llvm
  # libraries
  qtbase5-dev libqt5websockets5-dev libqt5xml5 libqt5svg5
  libquazip5-dev zlib1g-dev libusb-dev libudev-dev libssl-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-cryptography python3-websockets python3-crcmod python3-serial
  openssl socat xvfb xauth fonts-dejavu-core tar unzip tzdata
  nginx curl iputils-ping traceroute iso-codes
  # FTP client library and the tests' FTP server (curl above is the FTP benchmark's peer too)
  libcurl4-openssl-dev python3-pyftpdlib
)

SUDO=""
if [ "$(id -u)" != "0" ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "deps.sh: run as root (apt-get needs it)" >&2; exit 1
  fi
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
